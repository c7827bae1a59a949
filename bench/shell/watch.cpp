// Watches the screen for the first frame that shows given colours at given points
// of the root window, then prints "seen <ns since the epoch>".
//   tovik-watch X,Y,#rrggbb ...        (gives up after 30 s, status 1)
// Both start-up figures end here, so the program and the bare window are timed
// the same way: by what reaches the screen, not by what either reports.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

struct Point {
    int x = 0;
    int y = 0;
    unsigned long rgb = 0;
};

bool parse(const char* text, Point& point) {
    return std::sscanf(text, "%d,%d,#%lx", &point.x, &point.y, &point.rgb) == 3;
}

unsigned long colour_at(Display* display, Window root, const Point& point) {
    XImage* image = XGetImage(display, root, point.x, point.y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0ul;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel & 0xffffff;  // a 24-bit TrueColor screen: the pixel is 0xrrggbb
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Point> points;
    for (int i = 1; i < argc; ++i) {
        Point point;
        if (!parse(argv[i], point)) {
            std::fprintf(stderr, "not X,Y,#rrggbb: %s\n", argv[i]);
            return 2;
        }
        points.push_back(point);
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || points.empty()) {
        std::fprintf(stderr, "usage: tovik-watch X,Y,#rrggbb ... (with a display)\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        bool all = true;
        for (const Point& point : points)
            if (colour_at(display, root, point) != point.rgb) {
                all = false;
                break;
            }
        if (all) {
            auto now = std::chrono::system_clock::now().time_since_epoch();
            std::printf("seen %lld\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
            std::fflush(stdout);
            XCloseDisplay(display);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    XCloseDisplay(display);
    return 1;
}
