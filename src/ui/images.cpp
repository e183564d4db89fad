// SPDX-License-Identifier: MIT
#include "ui/images.h"

#include <QImage>
#include <QImageReader>

#include "platform/app_dirs.h"
#include "ui/app_shell.h"

namespace ui {

QPixmap loadImage(const std::string& filename) {
  QImage image;
  if (!image.load(QString::fromStdString(platform::ResPath(filename))) || image.isNull()) {
    fatal("Can not find " + filename);
  }
  return QPixmap::fromImage(image);
}

QIcon loadIcon(const std::string& filename) {
  QImageReader reader(QString::fromStdString(platform::ResPath(filename)));
  QIcon icon;
  // An icon file holds one image per size; QIcon picks among them later.
  do {
    QImage image = reader.read();
    if (image.isNull()) break;
    icon.addPixmap(QPixmap::fromImage(image));
  } while (reader.jumpToNextImage());
  if (icon.isNull()) fatal("Can not find " + filename);
  return icon;
}

}  // namespace ui
