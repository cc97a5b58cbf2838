// A hand cursor and a hover background for a clickable panel.
#pragma once

class Theme;
class wxWindow;

// Gives the window and its children a hand cursor, and the window a lighter
// background while the pointer is over it or one of its children (the
// theme's alternate background when the window has the theme's normal one).
void AddHoverEffect(wxWindow* window, const Theme& theme);
