// SPDX-License-Identifier: MIT
// Draws the window's icon and its eight 16-pixel command images, each also at
// 32 pixels as "<name>@2x.png" for screens at twice the density, into the
// folder given as the only argument (the repository's resources/ folder).
// Also the Windows executable's own icon, "quorbelix.ico", in every size the
// shell asks for, and the Linux desktop's, "hicolor/quorbelix-<size>.png".
// Run it under the offscreen platform: QT_QPA_PLATFORM=offscreen make-icons dir
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QColor kGreen(34, 139, 34);
const QColor kRed(200, 40, 40);
const QColor kBlue(30, 90, 170);
const QColor kDark(50, 50, 60);

using Painter = std::function<void(QPainter&)>;

// Paints on a 16x16 canvas scaled to `size` pixels, antialiased, on a clear
// background.
QImage draw(int size, const Painter& paint) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 16.0, size / 16.0);
  paint(p);
  return image;
}

bool save(const QImage& image, const QString& path, const char* format) {
  QImageWriter writer(path, format);
  if (!writer.write(image)) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
    return false;
  }
  return true;
}

// An icon file of several sizes, each image stored as 32-bit PNG (Qt's own
// icon writer keeps one image per file). The shell picks the size it shows.
bool saveIconSizes(const Painter& paint, const std::vector<int>& sizes, const QString& path) {
  QByteArray directory;
  QByteArray images;
  const auto le16 = [](QByteArray& out, int v) {
    out.append(static_cast<char>(v & 0xff)).append(static_cast<char>((v >> 8) & 0xff));
  };
  const auto le32 = [&](QByteArray& out, qint64 v) {
    le16(out, static_cast<int>(v & 0xffff));
    le16(out, static_cast<int>((v >> 16) & 0xffff));
  };
  le16(directory, 0);  // reserved
  le16(directory, 1);  // an icon, not a cursor
  le16(directory, static_cast<int>(sizes.size()));
  const qint64 first = 6 + 16 * static_cast<qint64>(sizes.size());
  for (const int size : sizes) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!draw(size, paint).save(&buffer, "png")) {
      std::fprintf(stderr, "%s: no PNG of %d pixels\n", qPrintable(path), size);
      return false;
    }
    const int side = size >= 256 ? 0 : size;  // 0 stands for 256
    directory.append(static_cast<char>(side)).append(static_cast<char>(side));
    directory.append('\0').append('\0');  // no palette, reserved
    le16(directory, 1);                   // planes
    le16(directory, 32);                  // bits per pixel
    le32(directory, png.size());
    le32(directory, first + images.size());
    images.append(png);
  }
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(directory + images) != directory.size() + images.size()) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(file.errorString()));
    return false;
  }
  return true;
}

void playTriangle(QPainter& p, QRectF box) {
  QPainterPath path;
  path.moveTo(box.left(), box.top());
  path.lineTo(box.right(), box.center().y());
  path.lineTo(box.left(), box.bottom());
  path.closeSubpath();
  p.setPen(QPen(kGreen.darker(130), 1.0));
  p.setBrush(kGreen);
  p.drawPath(path);
}

// New: a blank page with a folded corner and a green plus.
void paintNew(QPainter& p) {
  QPainterPath page;
  page.moveTo(2.5, 1.5);
  page.lineTo(9.5, 1.5);
  page.lineTo(12.5, 4.5);
  page.lineTo(12.5, 14.5);
  page.lineTo(2.5, 14.5);
  page.closeSubpath();
  p.setPen(QPen(kDark, 1.0));
  p.setBrush(Qt::white);
  p.drawPath(page);
  p.drawLine(QPointF(9.5, 1.5), QPointF(9.5, 4.5));
  p.drawLine(QPointF(9.5, 4.5), QPointF(12.5, 4.5));
  p.setPen(QPen(kGreen, 2.4, Qt::SolidLine, Qt::FlatCap));
  p.drawLine(QPointF(11.5, 8), QPointF(11.5, 15.5));
  p.drawLine(QPointF(7.75, 11.75), QPointF(15.25, 11.75));
}

// Run All: a green play triangle.
void paintRun(QPainter& p) {
  playTriangle(p, QRectF(3, 1.5, 11, 13));
}

// Run Selected: a smaller play triangle beside one highlighted list row.
void paintRunOne(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(170, 170, 180));
  p.drawRect(QRectF(0.5, 2, 6, 2));
  p.drawRect(QRectF(0.5, 12, 6, 2));
  p.setBrush(kBlue);
  p.drawRect(QRectF(0.5, 7, 6, 2));
  playTriangle(p, QRectF(8, 3, 7.5, 10));
}

// Settings: a grey gear.
void paintSett(QPainter& p) {
  p.translate(8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(110, 110, 120));
  for (int i = 0; i < 8; ++i) {
    p.save();
    p.rotate(i * 45.0);
    p.drawRect(QRectF(-1.6, -7.5, 3.2, 4));
    p.restore();
  }
  p.drawEllipse(QPointF(0, 0), 5.3, 5.3);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(0, 0), 2.2, 2.2);
}

// Stop: a red square.
void paintStop(QPainter& p) {
  p.setPen(QPen(kRed.darker(140), 1.0));
  p.setBrush(kRed);
  p.drawRoundedRect(QRectF(2.5, 2.5, 11, 11), 1.5, 1.5);
}

// Delete: a red cross.
void paintDel(QPainter& p) {
  p.setPen(QPen(kRed, 3.0, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
  p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
}

// Edit: a yellow pencil writing downwards to the left.
void paintEdit(QPainter& p) {
  p.translate(8, 8);
  p.rotate(45);
  p.setPen(QPen(kDark, 0.8));
  p.setBrush(QColor(240, 190, 40));
  p.drawRect(QRectF(-2.2, -7.5, 4.4, 10));
  p.setBrush(QColor(230, 130, 140));
  p.drawRect(QRectF(-2.2, -8.5, 4.4, 1.8));
  QPainterPath tip;
  tip.moveTo(-2.2, 2.5);
  tip.lineTo(2.2, 2.5);
  tip.lineTo(0, 7.5);
  tip.closeSubpath();
  p.setBrush(QColor(240, 215, 170));
  p.drawPath(tip);
  p.setBrush(kDark);
  p.drawEllipse(QPointF(0, 6.3), 0.9, 0.9);
}

// Exit: an open door with an arrow leaving it.
void paintExit(QPainter& p) {
  p.setPen(QPen(kDark, 1.0));
  p.setBrush(QColor(150, 100, 60));
  p.drawRect(QRectF(1.5, 1.5, 7, 13));
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(7, 8), 0.7, 0.7);
  p.setPen(QPen(kBlue, 2.0, Qt::SolidLine, Qt::FlatCap));
  p.drawLine(QPointF(6, 8), QPointF(12.5, 8));
  QPainterPath head;
  head.moveTo(15.5, 8);
  head.lineTo(11, 4);
  head.lineTo(11, 12);
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawPath(head);
}

// The program: a blue tile with two white arrows, one to each side.
void paintApp(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
  auto arrow = [&p](double y, bool right) {
    const double tail = right ? 3 : 13, tipBase = right ? 10 : 6, tip = right ? 13.5 : 2.5;
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(tail, y), QPointF(tipBase, y));
    QPainterPath head;
    head.moveTo(tip, y);
    head.lineTo(tipBase, y - 2.4);
    head.lineTo(tipBase, y + 2.4);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(head);
  };
  arrow(5.5, true);
  arrow(10.5, false);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-icons <resources folder>\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  struct Image {
    const char* name;
    Painter paint;
  };
  const Image images[] = {
      {"new16.png", paintNew},   {"run16.png", paintRun},   {"runone16.png", paintRunOne},
      {"sett16.png", paintSett}, {"stop16.png", paintStop}, {"del16.png", paintDel},
      {"edit16.png", paintEdit}, {"exit16.png", paintExit},
  };
  bool ok = true;
  for (const Image& image : images) {
    const QString name = QString::fromLatin1(image.name);
    ok = save(draw(16, image.paint), dir.filePath(name), "png") && ok;
    QString doubled = name;
    doubled.replace(QStringLiteral(".png"), QStringLiteral("@2x.png"));
    ok = save(draw(32, image.paint), dir.filePath(doubled), "png") && ok;
  }
  // Qt's icon writer keeps one image per file; 64 pixels serve the title bar
  // and the task bar alike.
  ok = save(draw(64, paintApp), dir.filePath(QStringLiteral("app.ico")), "ico") && ok;
  ok = saveIconSizes(paintApp, {256, 128, 96, 64, 48, 32, 24, 16},
                     dir.filePath(QStringLiteral("quorbelix.ico"))) &&
       ok;
  // The Linux desktop's icon theme takes one PNG per size.
  dir.mkpath(QStringLiteral("hicolor"));
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString name = QStringLiteral("hicolor/quorbelix-%1.png").arg(size);
    ok = save(draw(size, paintApp), dir.filePath(name), "png") && ok;
  }
  return ok ? 0 : 1;
}
