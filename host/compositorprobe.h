#pragma once

// Whether a compositing manager runs on the application's X screen: the
// owner of the "_NET_WM_CM_S<screen>" selection. Without one, the window's
// transparent pixels show as black, so the frame is drawn square.
class CompositorProbe
{
public:
    // False off X11 (another platform, or no display connection).
    static bool compositorRunning();
};
