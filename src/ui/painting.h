#pragma once
// Drawing helpers of the window, on GDI+. Each creates and deletes its own
// brushes, pens, paths and fonts.

#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstdint>
#include <string>

// Closed figure of four 90-degree arcs of diameter 2r.
void roundedRectPath(Gdiplus::GraphicsPath& path, float x, float y, float w, float h, float r);
void fillRoundedRect(Gdiplus::Graphics& g, float x, float y, float w, float h, float r, Gdiplus::ARGB colour);
void strokeRoundedRect(Gdiplus::Graphics& g, float x, float y, float w, float h, float r, Gdiplus::ARGB colour,
                       float penWidth);
// Vertically centred, cut with an ellipsis when it does not fit.
void drawTextBox(Gdiplus::Graphics& g, const std::wstring& text, float size, bool bold, Gdiplus::ARGB colour, float x,
                 float y, float w, float h, Gdiplus::StringAlignment alignment, const wchar_t* family);
void drawSeparator(Gdiplus::Graphics& g, float x1, float y, float x2);
void drawPanel(Gdiplus::Graphics& g, float x, float y, float w, float h, bool dark);

// The colours of a button in one state.
struct ButtonColours {
    Gdiplus::ARGB border, top, bottom, text;
};
ButtonColours buttonColours(int id, bool disabled, bool pressed, bool hovered);

// The subclass procedure of every button: hand cursor and hover state.
LRESULT CALLBACK hoverProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR data);
