#pragma once

class QScreen;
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

// Takes the window off the screen (it keeps its state and can be shown again) and notes where
// it was and its size. Nothing when there is no window or it is already hidden.
void hide();

// Puts the window back on the screen where hide() found it, at the same size, in front of the
// others, and asks the window system to give it the keyboard focus. Where the window system
// lets applications place their windows (X11), the window manager is told the place the user
// left it at, so that it does not place the window anew; elsewhere (Wayland) the compositor
// keeps the place itself.
void bringBack();

// The screen the user works on: the one that holds the app's window now or, while hide() keeps
// the window off the screen, the one that held it when hide() took it. Where the application
// knows where its window is (X11), that is the screen under the window's centre; elsewhere
// (Wayland) the one the compositor last showed the window on. The primary screen when there
// is no window; null when there is no screen at all.
QScreen *screen();

} // namespace AppWindow
