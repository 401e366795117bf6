// Everything the window shows is drawn here: the static content once into
// the back buffer, the owner-drawn controls on request.

#include "ui/painting.h"

#include <algorithm>
#include <commctrl.h>
#include <memory>

#include "community.h"
#include "ui/main_window.h"

using namespace Gdiplus;

namespace {

// Draws the window with GDI+ along two paths. paintWindow lays the fixed content into the back
// buffer from back to front: background, frame, header, panels, texts. The item methods each serve
// one DRAWITEMSTRUCT through an ItemCanvas; buttons and the progress bar first copy in the part of
// the back buffer beneath them, so that their corners match the window. hoverProc marks a button
// under the mouse with a window property, which drawButton reads to choose its colours. Positions
// are fixed pixels and must agree with the places of the controls.
constexpr wchar_t kSans[] = L"Segoe UI";
constexpr wchar_t kSerif[] = L"Georgia";
// Set and removed by hoverProc and read by drawButton; only its presence counts, not its value.
constexpr wchar_t kHoverProperty[] = L"Vornela.ButtonHover";
// Stands in for the background picture in paintWindow, and for the whole back buffer in
// copyBackground.
constexpr ARGB kPlainBackground = 0xFF181F1D;

// A family the system lacks falls back to a generic one rather than drawing
// no text at all.
std::unique_ptr<FontFamily> fontFamily(const wchar_t* name) {
    auto family = std::make_unique<FontFamily>(name);
    if (family->GetLastStatus() == Ok && family->IsAvailable()) return family;
    // The generic families belong to GDI+ and must not be deleted, so the caller gets a clone that
    // its unique_ptr may free.
    const FontFamily* generic =
        std::wstring_view(name) == kSerif ? FontFamily::GenericSerif() : FontFamily::GenericSansSerif();
    return std::unique_ptr<FontFamily>(generic->Clone());
}

void prepare(Graphics& g) {
    g.SetSmoothingMode(SmoothingModeAntiAlias);
    g.SetInterpolationMode(InterpolationModeHighQualityBicubic);
    g.SetTextRenderingHint(TextRenderingHintClearTypeGridFit);
}

// Adds delta to red, green and blue and keeps alpha. Each channel is clamped, since a negative or
// too large value would spill into its neighbours: 0xFF0D8D5C with -18 gives 0xFF007B4A, red
// stopping at 0 instead of -5.
ARGB shifted(ARGB colour, int delta) {
    auto channel = [&](int shift) {
        const int value = static_cast<int>((colour >> shift) & 0xFF) + delta;
        return static_cast<ARGB>(std::clamp(value, 0, 255)) << shift;
    };
    return (colour & 0xFF000000u) | channel(16) | channel(8) | channel(0);
}

bool isWindowButton(int id) { return id == kIdClose || id == kIdMinimize || id == kIdSettings; }
// Relies on the ids of the site, cabinet, forum and support buttons being consecutive, 1001 to
// 1004. An id inserted between them would count as a link button too.
bool isLinkButton(int id) { return id >= kIdSite && id <= kIdSupport; }

// An owner-drawn item painted off screen and copied in one go, so that it
// never flickers. Without memory for that it paints straight into the item.
class ItemCanvas {
public:
    explicit ItemCanvas(const DRAWITEMSTRUCT& item)
        : target_(item.hDC),
          rect_(item.rcItem),
          width(item.rcItem.right - item.rcItem.left),
          height(item.rcItem.bottom - item.rcItem.top) {
        dc_ = ::CreateCompatibleDC(target_);
        // At least 1 x 1, so that an empty item rectangle never asks for a bitmap without size.
        if (dc_ != nullptr) bitmap_ = ::CreateCompatibleBitmap(target_, std::max(width, 1), std::max(height, 1));
        if (bitmap_ != nullptr) {
            replaced_ = ::SelectObject(dc_, bitmap_);
        } else if (dc_ != nullptr) {
            ::DeleteDC(dc_);
            // A null dc_ is the one sign of unbuffered drawing; dc(), place(), buffered() and the
            // destructor all go by it. So a context without a bitmap must not be kept.
            dc_ = nullptr;
        }
    }
    // The copy to the screen happens here, so a canvas must be declared before the Graphics that
    // draws on it. Locals are destroyed in reverse order, and the Graphics is then finished before
    // its pixels are copied.
    ~ItemCanvas() {
        if (dc_ == nullptr) return;
        ::BitBlt(target_, rect_.left, rect_.top, width, height, dc_, 0, 0, SRCCOPY);
        ::SelectObject(dc_, replaced_);
        ::DeleteObject(bitmap_);
        ::DeleteDC(dc_);
    }
    ItemCanvas(const ItemCanvas&) = delete;
    ItemCanvas& operator=(const ItemCanvas&) = delete;

    HDC dc() const { return dc_ != nullptr ? dc_ : target_; }
    // Drawing uses item coordinates from (0, 0); straight into the item's
    // context they start at the item's corner.
    void place(Graphics& g) const {
        if (dc_ == nullptr) g.TranslateTransform(static_cast<REAL>(rect_.left), static_cast<REAL>(rect_.top));
    }
    // Callers ask this before copyBackground, which writes at (0, 0) and ignores the shift made by
    // place().
    bool buffered() const { return dc_ != nullptr; }

private:
    HDC target_;
    RECT rect_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ replaced_ = nullptr;

public:
    // Set by the initializer list, so they are ready when the constructor's body sizes the bitmap.
    const int width, height;
};

struct NewsCard {
    // Only the date is placed from this, 2 pixels lower; the other parts carry their own
    // coordinates.
    float top;
    RectF thumbnail;
    // The part of the header picture, in its own pixels, that is scaled into the thumbnail: for
    // the first card 380 x 210 becomes 132 x 62.
    RectF source;
    RectF tag;
    ARGB tagColour;
    const wchar_t* tagWord;
    const wchar_t* title;
    float titleSize;
    RectF titleBox;
    const wchar_t* body;  // may be null
    RectF bodyBox;
    const wchar_t* date;
    float separatorY;
};

const NewsCard kNewsCards[] = {
    {377, {270, 378, 132, 62}, {0, 0, 380, 210}, {415, 377, 90, 20}, 0xFF187052, L"ОБНОВЛЕНИЕ",
     L"Подготовка Vornela PW к ЗБТ", 16, {415, 400, 350, 23}, L"Финальные правки клиента, патчера и игровых систем.",
     {415, 424, 390, 18}, L"10.09.2026", 451},
    {463, {270, 464, 132, 62}, {620, 0, 390, 210}, {415, 463, 73, 20}, 0xFF97702B, L"СОБЫТИЕ",
     L"Закрытое бета-тестирование \u2014 15 сентября", 16, {415, 486, 405, 23},
     L"Приём заявок открыт. Присоединяйтесь к тестированию.", {415, 510, 405, 18}, L"15.09.2026", 537},
    {549, {270, 550, 132, 46}, {310, 20, 360, 170}, {415, 549, 68, 20}, 0xFF0F5846, L"НОВОСТИ",
     L"Клиент и система обновлений готовы", 15, {415, 572, 380, 22}, nullptr, {}, L"10.09.2026", 604},
};

}  // namespace

// Adds four quarter circles clockwise from the top left; GDI+ joins them with straight lines, and
// CloseFigure adds the left edge. Neither side may be shorter than 2 * r, or the corners overlap.
// For x 1, w 178 and r 5 the arcs on the right start at 1 + 178 - 10 = 169.
void roundedRectPath(GraphicsPath& path, float x, float y, float w, float h, float r) {
    const float d = 2 * r;
    path.AddArc(x, y, d, d, 180, 90);
    path.AddArc(x + w - d, y, d, d, 270, 90);
    path.AddArc(x + w - d, y + h - d, d, d, 0, 90);
    path.AddArc(x, y + h - d, d, d, 90, 90);
    path.CloseFigure();
}

void fillRoundedRect(Graphics& g, float x, float y, float w, float h, float r, ARGB colour) {
    GraphicsPath path;
    roundedRectPath(path, x, y, w, h, r);
    // Braces are needed: with parentheses this line would declare a function named brush.
    SolidBrush brush{Color(colour)};
    g.FillPath(&brush, &path);
}

// The pen is centred on the outline, so half its width falls outside the rectangle. Callers that
// must stay inside an item inset the rectangle first.
void strokeRoundedRect(Graphics& g, float x, float y, float w, float h, float r, ARGB colour, float penWidth) {
    GraphicsPath path;
    roundedRectPath(path, x, y, w, h, r);
    Pen pen(Color(colour), penWidth);
    g.DrawPath(&pen, &path);
}

void drawTextBox(Graphics& g, const std::wstring& text, float size, bool bold, ARGB colour, float x, float y, float w,
                 float h, StringAlignment alignment, const wchar_t* family) {
    const std::unique_ptr<FontFamily> fontFamilyObject = fontFamily(family);
    // With UnitPixel the size does not depend on the screen's DPI, in keeping with the fixed pixel
    // layout.
    Font font(fontFamilyObject.get(), size, bold ? FontStyleBold : FontStyleRegular, UnitPixel);
    SolidBrush brush{Color(colour)};
    StringFormat format;
    format.SetAlignment(alignment);
    format.SetLineAlignment(StringAlignmentCenter);
    // Together with the no-wrap flag below, text too long for its box stays on one line and ends
    // in an ellipsis.
    format.SetTrimming(StringTrimmingEllipsisCharacter);
    format.SetFormatFlags(StringFormatFlagsNoWrap);
    const RectF box(x, y, w, h);
    g.DrawString(text.c_str(), static_cast<INT>(text.size()), &font, box, &format, &brush);
}

// A half-transparent dark line with a light one directly below it, which looks like a groove; it
// takes up two pixel rows from y.
void drawSeparator(Graphics& g, float x1, float y, float x2) {
    Pen dark(Color(0x87A9843D), 1);
    Pen light(Color(0x64FFFFFF), 1);
    g.DrawLine(&dark, x1, y, x2, y);
    g.DrawLine(&light, x1, y + 1, x2, y + 1);
}

void drawPanel(Graphics& g, float x, float y, float w, float h, bool dark) {
    // The shadow comes first and is shifted by (3, 4), so the body drawn over it leaves only a
    // strip at the right and bottom. For the panel at (18, 307) it starts at (21, 311).
    fillRoundedRect(g, x + 3, y + 4, w, h, 7, 0x36122620);
    {
        GraphicsPath body;
        roundedRectPath(body, x, y, w, h, 7);
        LinearGradientBrush brush(PointF(x, y), PointF(x, y + h), Color(dark ? 0xF60D3630 : 0xFAFFFDEF),
                                  Color(dark ? 0xF6082723 : 0xF8EEE6C2));
        g.FillPath(&brush, &body);
    }
    strokeRoundedRect(g, x, y, w, h, 7, dark ? 0xDCBE923D : 0xE6B88B31, 1.2f);
    // The inner line lies 3 pixels inside the border on every side, hence the 6 taken off width
    // and height, and has a smaller radius to follow the corner.
    strokeRoundedRect(g, x + 3, y + 3, w - 6, h - 6, 5, dark ? 0x50F2D894 : 0x69FFFFF6, 1);
}

ButtonColours buttonColours(int id, bool disabled, bool pressed, bool hovered) {
    // Returned at once, so that neither hover nor press changes a disabled button.
    if (disabled) return {0xB4968B6A, 0xD27E7868, 0xD2615D52, 0xDCE1DCCD};
    ButtonColours c{};
    if (isWindowButton(id)) {
        c = {0x82CBA64F, 0xD20C312D, 0xDC082422, 0};
    } else if (id == kIdPlay) {
        // The tests run from special to general. The site button also satisfies isLinkButton, so
        // its own branch has to come before that one.
        c = {0xFFD7AB3C, 0xFF0D8D5C, 0xFF045848, 0};
    } else if (id == kIdSite || id == kIdUpdate) {
        c = {0xFFE2B84F, 0xFFAC8431, 0xFF7E5B1D, 0};
    } else if (id == kIdStop) {
        c = {0xDCB59040, 0xFF384E43, 0xFF193933, 0};
    } else if (isLinkButton(id)) {
        c = {0xDCBE9749, 0xFF15453D, 0xFF08302C, 0};
    } else {
        c = {0xDCBE9749, 0xFF1B5146, 0xFF0A3731, 0};
    }
    // Hover and press add up. For the play button the top colour 0xFF0D8D5C becomes 0xFF23A372
    // under the mouse and 0xFF119160 when it is pressed as well, a net change of +4 per channel.
    if (hovered) {
        c.top = shifted(c.top, 22);
        c.bottom = shifted(c.bottom, 14);
        c.border = 0xFFF4C95B;
    }
    if (pressed) {
        c.top = shifted(c.top, -18);
        c.bottom = shifted(c.bottom, -18);
    }
    // Set last for every enabled button; the branches above leave this to be filled in here.
    c.text = 0xFFFFFFFF;
    return c;
}

// Draws only what does not change while the window is open; buttons, list, progress bar and label
// values are left to the controls. Later calls cover earlier ones, so the order of the blocks is
// the stacking order.
void MainWindow::paintWindow(HDC dc) const {
    Graphics g(dc);
    prepare(g);

    if (backgroundPicture_) {
        g.DrawImage(backgroundPicture_.get(), 0.0f, 0.0f, static_cast<REAL>(kWindowWidth),
                    static_cast<REAL>(kWindowHeight));
    } else {
        g.Clear(Color(kPlainBackground));
    }
    {
        Pen outer(Color(0xFF0A2623), 6);
        g.DrawRectangle(&outer, 3.0f, 3.0f, 1193.0f, 793.0f);
        Pen inner(Color(0xE6C1973B), 1.5f);
        g.DrawRectangle(&inner, 7.0f, 7.0f, 1185.0f, 785.0f);
    }
    if (headerPicture_) g.DrawImage(headerPicture_.get(), 9.0f, 9.0f, 1182.0f, 282.0f);
    {
        Pen rule(Color(0xDCBE8F31), 2);
        // The header picture ends at y = 291, so this 2 pixel line, covering 292 to 294, sits just
        // below it.
        g.DrawLine(&rule, 10.0f, 293.0f, 1190.0f, 293.0f);
    }

    // The three panels hold the controls at their fixed places: the left one spans x 18 to 238,
    // around buttons that span 38 to 218.
    drawPanel(g, 18, 307, 220, 438, true);
    drawPanel(g, 248, 307, 640, 438, false);
    drawPanel(g, 898, 307, 284, 438, false);

    fillRoundedRect(g, 18, 753, 1164, 39, 6, 0xF5072D29);
    strokeRoundedRect(g, 18, 753, 1164, 39, 6, 0xDCB98E36, 1);

    // Left panel: the name and its ornaments; its buttons and the version
    // caption are controls.
    drawTextBox(g, L"VORNELA", 25, true, 0xFFEECB68, 38, 326, 180, 38, StringAlignmentCenter, kSerif);
    drawSeparator(g, 43, 374, 213);
    drawTextBox(g, L"\u2726", 16, false, 0xFFD7B048, 100, 366, 56, 18, StringAlignmentCenter, kSans);
    drawTextBox(g, L"\u25C6", 20, false, 0xDCC5993F, 92, 645, 72, 30, StringAlignmentCenter, kSerif);
    drawSeparator(g, 55, 684, 201);

    // News column. The news are fixed texts.
    drawTextBox(g, L"ОБНОВЛЕНИЕ КЛИЕНТА", 22, true, 0xFF25322D, 270, 321, 400, 42, StringAlignmentNear, kSerif);
    drawTextBox(g, L"ВСЕ НОВОСТИ  \u203A", 12, false, 0xFF69502A, 700, 326, 166, 32, StringAlignmentFar, kSans);
    drawSeparator(g, 270, 365, 866);
    for (const NewsCard& card : kNewsCards) {
        // The thumbnails are cut from the header picture, so without it the cards show their texts
        // alone.
        if (headerPicture_) {
            g.DrawImage(headerPicture_.get(), card.thumbnail, card.source.X, card.source.Y, card.source.Width,
                        card.source.Height, UnitPixel);
            strokeRoundedRect(g, card.thumbnail.X, card.thumbnail.Y, card.thumbnail.Width, card.thumbnail.Height, 4,
                              0xA0986F2A, 1);
        }
        fillRoundedRect(g, card.tag.X, card.tag.Y, card.tag.Width, card.tag.Height, 9, card.tagColour);
        drawTextBox(g, card.tagWord, 10, true, 0xFFFFFFFF, card.tag.X, card.tag.Y, card.tag.Width, card.tag.Height,
                    StringAlignmentCenter, kSans);
        drawTextBox(g, card.title, card.titleSize, true, 0xFF1F2F2C, card.titleBox.X, card.titleBox.Y,
                    card.titleBox.Width, card.titleBox.Height, StringAlignmentNear, kSans);
        // drawTextBox takes a std::wstring, which must not be built from a null pointer; the third
        // card has no body.
        if (card.body != nullptr)
            drawTextBox(g, card.body, 12, false, 0xFF5D5541, card.bodyBox.X, card.bodyBox.Y, card.bodyBox.Width,
                        card.bodyBox.Height, StringAlignmentNear, kSans);
        drawTextBox(g, card.date, 11, false, 0xFF7D6C4B, 790, card.top + 2, 76, 18, StringAlignmentFar, kSans);
        drawSeparator(g, 270, card.separatorY, 866);
    }

    // Right panel: the server block; the list and the values are controls.
    drawTextBox(g, L"СЕРВЕР ОБНОВЛЕНИЙ", 14, true, 0xFF25322D, 925, 326, 238, 22, StringAlignmentCenter, kSerif);
    drawSeparator(g, 925, 353, 1163);
    // Frames the server list from 2 pixels outside: the list covers x 925 to 1163, the frame 923
    // to 1165.
    strokeRoundedRect(g, 923, 368, 242, 34, 4, 0xA0977032, 1);
    drawSeparator(g, 925, 474, 1163);
    const struct {
        const wchar_t* text;
        // Each y equals that of the value label to its right in the control table, which keeps
        // caption and number on one row.
        float y;
    } captions[] = {{L"Версия клиента", 496}, {L"Доступный патч", 520}, {L"Лаунчер", 544}, {L"Иконки кланов", 568}};
    for (const auto& caption : captions)
        drawTextBox(g, caption.text, 12, false, 0xFF5F5842, 925, caption.y, 112, 18, StringAlignmentNear, kSans);
    drawSeparator(g, 925, 605, 1163);
    drawTextBox(g, L"ПРИСОЕДИНЯЙСЯ К ЛЕГЕНДЕ", 10, false, 0xFF7C6941, 925, 726, 238, 15, StringAlignmentCenter, kSerif);

    drawTextBox(g, L"VORNELA PW   |   PERFECT WORLD", 10, false, 0xDCDDD0A8, 38, 758, 270, 27, StringAlignmentNear,
                kSans);
    drawTextBox(g, std::wstring(community::kFooterForumHost) + L"   \u2022   " + community::kFooterSiteHost, 10, false,
                0xCDDDD0A8, 878, 758, 277, 27, StringAlignmentFar, kSans);
}

// The back buffer has the window's client coordinates, so the control's position there is also the
// source position: a button at (38, 390) copies from (38, 390), unscaled.
void MainWindow::copyBackground(HWND control, HDC dc, int width, int height) const {
    // Without a buffer the corners get the plain colour, so the item still never shows
    // uninitialised pixels.
    if (bufferDc_ == nullptr) {
        Graphics g(dc);
        g.Clear(Color(kPlainBackground));
        return;
    }
    RECT area{};
    ::GetWindowRect(control, &area);
    ::MapWindowPoints(nullptr, handle(), reinterpret_cast<POINT*>(&area), 2);
    ::BitBlt(dc, 0, 0, width, height, bufferDc_, area.left, area.top, SRCCOPY);
}

void MainWindow::drawButton(const DRAWITEMSTRUCT& item) const {
    const int id = static_cast<int>(item.CtlID);
    const bool disabled = (item.itemState & ODS_DISABLED) != 0;
    const bool pressed = (item.itemState & ODS_SELECTED) != 0;
    // The property can still be set when a button is disabled under the mouse, so the disabled
    // state overrides it.
    const bool hovered = !disabled && ::GetPropW(item.hwndItem, kHoverProperty) != nullptr;
    const ButtonColours colours = buttonColours(id, disabled, pressed, hovered);

    ItemCanvas canvas(item);
    const auto w = static_cast<REAL>(canvas.width);
    const auto h = static_cast<REAL>(canvas.height);
    if (canvas.buffered()) copyBackground(item.hwndItem, canvas.dc(), canvas.width, canvas.height);
    Graphics g(canvas.dc());
    canvas.place(g);
    prepare(g);

    GraphicsPath body;
    // One pixel in from each side, which leaves room for the outer half of the border pen.
    roundedRectPath(body, 1, 1, w - 2, h - 2, isWindowButton(id) ? 3.0f : 5.0f);
    {
        LinearGradientBrush brush(PointF(0, 0), PointF(0, h), Color(colours.top), Color(colours.bottom));
        g.FillPath(&brush, &body);
    }
    // Drawn before the border and wider than it, so that a soft yellow edge remains visible on
    // both sides of the border line.
    if (hovered) {
        Pen glow(Color(0x96FFDC74), 2.6f);
        g.DrawPath(&glow, &body);
    }
    {
        Pen border(Color(colours.border), hovered ? 1.8f : 1.2f);
        g.DrawPath(&border, &body);
    }
    if (!isWindowButton(id)) strokeRoundedRect(g, 3, 3, w - 6, h - 6, 4, 0x3CFFFFEE, 1);

    // Room for 128 characters and the terminator; GetWindowTextW cuts longer captions to fit.
    wchar_t caption[129] = {};
    ::GetWindowTextW(item.hwndItem, caption, 129);
    const float size = (id == kIdPlay || isWindowButton(id)) ? 18.0f : isLinkButton(id) ? 14.0f : 13.5f;
    drawTextBox(g, caption, size, true, colours.text, 0, 0, w, h, StringAlignmentCenter, kSans);
}

void MainWindow::drawServerItem(const DRAWITEMSTRUCT& item) const {
    std::wstring text;
    // The item number is -1 when the list is drawn with no item to show, for example when it is
    // empty; then the control's own window text is used.
    if (item.itemID == static_cast<UINT>(-1)) {
        wchar_t buffer[257] = {};
        ::GetWindowTextW(item.hwndItem, buffer, 257);
        text = buffer;
    } else {
        const LRESULT length = ::SendMessageW(item.hwndItem, CB_GETLBTEXTLEN, item.itemID, 0);
        // An error comes back as -1 and is treated like an empty name: the row is still painted,
        // without text.
        if (length > 0) {
            // CB_GETLBTEXT also writes a terminating null, which needs one more character; the
            // resize below drops it again.
            std::wstring full(static_cast<std::size_t>(length) + 1, L'\0');
            ::SendMessageW(item.hwndItem, CB_GETLBTEXT, item.itemID, reinterpret_cast<LPARAM>(full.data()));
            full.resize(static_cast<std::size_t>(length));
            text = full.substr(0, 256);
        }
    }
    ItemCanvas canvas(item);
    Graphics g(canvas.dc());
    canvas.place(g);
    prepare(g);
    const auto w = static_cast<REAL>(canvas.width);
    const auto h = static_cast<REAL>(canvas.height);
    SolidBrush fill{Color((item.itemState & ODS_SELECTED) != 0 ? 0xFFEDDEB1 : 0xFFFAF7E5)};
    // The fill covers the full rectangle, so unlike the rounded controls this item needs no copy
    // of the background.
    g.FillRectangle(&fill, 0.0f, 0.0f, w, h);
    // 8 pixels of margin on each side, so a row 238 wide leaves 222 for the name.
    drawTextBox(g, text, 14, false, 0xFF2A322D, 8, 0, w - 16, h, StringAlignmentNear, kSans);
}

void MainWindow::drawProgressBar(const DRAWITEMSTRUCT& item) const {
    ItemCanvas canvas(item);
    if (canvas.buffered()) copyBackground(item.hwndItem, canvas.dc(), canvas.width, canvas.height);
    Graphics g(canvas.dc());
    canvas.place(g);
    prepare(g);
    const auto w = static_cast<REAL>(canvas.width);
    const auto h = static_cast<REAL>(canvas.height);

    fillRoundedRect(g, 0, 0, w, h, h / 2, 0xFF103D39);
    // Clamped first, so that a percent outside 0 to 100 can neither draw past the track nor
    // backwards.
    const REAL p = static_cast<REAL>(std::clamp(progressPercent_, 0, 100)) / 100;
    if (p > 0) {
        // Even 1 % shows a whole round cap.
        const REAL length = std::max(p * w, h);
        GraphicsPath fill;
        // The fill stays 1 pixel inside the track. On a bar of 596 x 20, 1 % gives 5.96, raised to
        // 20, and so a fill 19 wide; 50 % gives 297; at 100 % the minimum holds it to 594.
        roundedRectPath(fill, 1, 1, std::min(length - 1, w - 2), h - 2, (h - 2) / 2);
        // The gradient spans the filled length instead of the bar, so both colours show at any
        // percent.
        LinearGradientBrush brush(PointF(0, 0), PointF(length, 0), Color(0xFF13B175), Color(0xFF12CD97));
        g.FillPath(&brush, &fill);
    }
    // Drawn last to cover the edge of the fill; the half-pixel inset keeps a 1 pixel pen within
    // the item.
    strokeRoundedRect(g, 0.5f, 0.5f, w - 1, h - 1, h / 2, 0xD7C29C45, 1);
}

// Subclass procedure of the buttons. It changes only the hover mark and the cursor and asks for
// repaints; the drawing itself happens in drawButton.
LRESULT CALLBACK hoverProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR) {
    switch (message) {
        case WM_SETCURSOR:
            ::SetCursor(::LoadCursorW(nullptr, MAKEINTRESOURCEW(32649) /* IDC_HAND */));
            // Returning here skips the default handling, which would set the class's cursor again.
            return TRUE;
        case WM_MOUSEMOVE:
            // The property also tells that leave tracking is on. TrackMouseEvent reports a single
            // leave and then stops, so it is requested once per entry, not at every move.
            if (::GetPropW(button, kHoverProperty) == nullptr) {
                ::SetPropW(button, kHoverProperty, reinterpret_cast<HANDLE>(1));
                TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, button, 0};
                ::TrackMouseEvent(&track);
                ::InvalidateRect(button, nullptr, FALSE);
            }
            break;
        // With the property gone, the next move counts as a new entry and starts the tracking
        // again.
        case WM_MOUSELEAVE:
            ::RemovePropW(button, kHoverProperty);
            ::InvalidateRect(button, nullptr, FALSE);
            break;
        // The look depends on the enabled and pressed states, so a change of either asks for a
        // repaint.
        case WM_ENABLE:
        case WM_CAPTURECHANGED:
            ::InvalidateRect(button, nullptr, FALSE);
            break;
        // The last message a window gets: its property and the subclass have to be removed before
        // it is gone.
        case WM_NCDESTROY:
            ::RemovePropW(button, kHoverProperty);
            ::RemoveWindowSubclass(button, &hoverProc, id);
            break;
        default:
            break;
    }
    // Apart from WM_SETCURSOR, each message still reaches the button, so clicks and keys work as
    // usual.
    return ::DefSubclassProc(button, message, wParam, lParam);
}
