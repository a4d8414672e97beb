// Build tool, not part of the program: renders the program's icon (MAINICON,
// an XPM drawn pixel by pixel) for the desktop's icon theme.
//
//   render_icon <icon.xpm> <out.png> <size>   the icon at size x size pixels
//   render_icon <icon.xpm> <out.svg>          the icon as a scalable picture
//
// Each pixel of a PNG takes the colour of the icon's pixel under its middle
// (nearest neighbour), never a blend: at a whole multiple of the icon's size
// each pixel becomes a square block, so the larger renderings stay as sharp
// as the original instead of blurring; at a size in between (48 for 32) the
// blocks are one or two pixels wide, still sharp and in the icon's own
// colours. No size below the icon's own, which would drop pixels. The SVG
// draws each run of same-coloured pixels in a row as one rectangle, which any
// size shows just as sharply.
#include <QColor>
#include <QFile>
#include <QImage>
#include <QString>
#include <QTextStream>
#include <cstdio>
#include <cstdlib>

namespace {

int Fail(const QString& message) {
    std::fprintf(stderr, "render_icon: %s\n", qPrintable(message));
    return 1;
}

int WritePng(const QImage& icon, const QString& path, const char* sizeText) {
    char* end = nullptr;
    const long size = std::strtol(sizeText, &end, 10);
    if (*sizeText == '\0' || *end != '\0' || size < icon.width() || size > 4096 ||
        icon.width() != icon.height()) {
        return Fail(QString("size %1 is not one from the %2x%3 icon's own to 4096")
                        .arg(sizeText)
                        .arg(icon.width())
                        .arg(icon.height()));
    }
    // Done here rather than by QImage::scaled, which may hand the work to a
    // pool of threads.
    const int side = static_cast<int>(size);
    const int own = icon.width();
    auto source = [&](int at) { return (2 * at + 1) * own / (2 * side); };
    QImage scaled(side, side, QImage::Format_ARGB32);
    for (int y = 0; y < scaled.height(); ++y) {
        for (int x = 0; x < scaled.width(); ++x) {
            scaled.setPixel(x, y, icon.pixel(source(x), source(y)));
        }
    }
    if (!scaled.save(path, "PNG")) return Fail("cannot write " + path);
    return 0;
}

int WriteSvg(const QImage& icon, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        return Fail("cannot write " + path);
    }
    QTextStream out(&file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << icon.width() << "\" height=\""
        << icon.height() << "\" viewBox=\"0 0 " << icon.width() << ' ' << icon.height()
        << "\" shape-rendering=\"crispEdges\">\n";
    for (int y = 0; y < icon.height(); ++y) {
        int x = 0;
        while (x < icon.width()) {
            const QRgb colour = icon.pixel(x, y);
            int run = 1;
            while (x + run < icon.width() && icon.pixel(x + run, y) == colour) ++run;
            if (qAlpha(colour) != 0) {
                out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << run
                    << "\" height=\"1\" fill=\"" << QColor(colour).name() << "\"/>\n";
            }
            x += run;
        }
    }
    out << "</svg>\n";
    out.flush();
    if (out.status() != QTextStream::Ok || !file.flush()) return Fail("cannot write " + path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        return Fail("usage: render_icon <icon.xpm> <out.png> <size> | <icon.xpm> <out.svg>");
    }
    QImage icon(QString::fromLocal8Bit(argv[1]), "XPM");
    if (icon.isNull()) return Fail(QString("cannot read the icon %1").arg(argv[1]));
    icon = icon.convertToFormat(QImage::Format_ARGB32);
    const QString out = QString::fromLocal8Bit(argv[2]);
    if (out.endsWith(".svg")) {
        if (argc != 3) return Fail("an SVG takes no size");
        return WriteSvg(icon, out);
    }
    if (argc != 4) return Fail("a PNG needs its size");
    return WritePng(icon, out, argv[3]);
}
