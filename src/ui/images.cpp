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

QIcon loadCommandIcon(const std::string& filename) {
  QIcon icon(loadImage(filename));
  const std::size_t dot = filename.rfind('.');
  const std::string doubled = dot == std::string::npos
                                  ? filename + "@2x"
                                  : filename.substr(0, dot) + "@2x" + filename.substr(dot);
  QImage image;
  if (image.load(QString::fromStdString(platform::ResPath(doubled))) && !image.isNull()) {
    // The reader marks an "@2x" file as of ratio 2; the icon keeps its
    // sizes in device pixels, and hands this one out where 16 pixels are
    // asked for at a device pixel ratio of 2.
    image.setDevicePixelRatio(1.0);
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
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
