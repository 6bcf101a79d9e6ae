// Renders one SVG file into a square PNG at build time:
//   qs-render-svg IN.svg OUT.png SIZE
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

// Exit status 2 is for wrong usage, 1 for a file that cannot be rendered or written, 0 for
// success.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qs-render-svg IN.svg OUT.png SIZE\n");
    return 2;
  }
  // atoi returns 0 for text that is not a number, so a bad size is rejected by the range check
  // below, which accepts 1 to 4096.
  const int size = std::atoi(argv[3]);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid() || size <= 0 || size > 4096) {
    std::fprintf(stderr, "qs-render-svg: cannot render %s\n", argv[1]);
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // Areas the SVG does not cover stay transparent in the PNG.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  // Ends painting before the image is saved.
  painter.end();
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "qs-render-svg: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
