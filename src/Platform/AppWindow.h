#pragma once

class QWindow;

// The application's one window, as the capture flow hides it and brings it back.
//
// Whoever creates the window registers it (the app shell; tests register their own). Without
// a registered window, hide() takes the window that has the keyboard focus and bringBack()
// returns that same window.
//
// Main thread only.
namespace AppWindow {

void setWindow(QWindow *window);
// The registered window, else the one hide() last took; null when neither exists.
QWindow *window();

// Takes the window off the screen (it keeps its state and can be shown again). Nothing when
// there is no window or it is already hidden.
void hide();

// Puts the window back on the screen, in front of the others, and asks the window system to
// give it the keyboard focus.
void bringBack();

} // namespace AppWindow
