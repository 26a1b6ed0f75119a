// Dialog units: the window layout is given in units of the dialog font's
// average character size (a quarter of its width, an eighth of its height),
// so that it scales with the font.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>

namespace valdrin {

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font) {
        QFontMetrics metrics(font);
        // Average width over the Latin letters, rounded, as dialog templates
        // have always measured it.
        const int letters = metrics.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        baseX_ = (letters / 26 + 1) / 2;
        baseY_ = metrics.height();
        if (baseX_ < 1) baseX_ = 1;
        if (baseY_ < 1) baseY_ = 1;
    }

    int X(int units) const { return Scale(units, baseX_, 4); }
    int Y(int units) const { return Scale(units, baseY_, 8); }
    QRect Rect(int x, int y, int width, int height) const {
        return QRect(X(x), Y(y), X(width), Y(height));
    }
    int BaseX() const { return baseX_; }
    int BaseY() const { return baseY_; }

private:
    static int Scale(int units, int base, int divisor) {
        return (units * base + divisor / 2) / divisor;
    }
    int baseX_;
    int baseY_;
};

}  // namespace valdrin
