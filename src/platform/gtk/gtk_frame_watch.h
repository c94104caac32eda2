#pragma once
// Windows brought back from minimised are drawn again.
//
// GTK draws a window frame by frame and, under a compositing window manager that offers it, waits after
// each frame for the manager's _NET_WM_FRAME_DRAWN before it begins the next. GNOME's mutter sometimes
// never sends it for the frame a minimised window draws as it comes back (its log then says "Frame has
// assigned frame counter but no frame drawn time"): the window stands still for good, neither laid out nor
// drawn, while its page runs on. So for a few seconds after a window of the program comes back, a frame is
// asked for every half second; when the one asked for has not begun by the next look, the window is told
// that its frame was drawn, as the manager would have told it. Where frames are not held (openbox) or are
// answered, every frame asked for begins and nothing is told.
#include <gtk/gtk.h>

namespace orvell {

// Watches every window `app` has now and gets later.
void watchReturningWindows(GtkApplication* app);

}  // namespace orvell
