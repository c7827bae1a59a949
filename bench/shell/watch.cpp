// Reads regions of the screen (the root window) for the start-up benchmark.
//   tovik-watch capture FILE X,Y,W,H ...   writes what the regions show now to FILE
//   tovik-watch match FILE X,Y,W,H ...     waits for the first frame in which every
//                                          region shows what FILE holds, then prints
//                                          "seen <ns since the epoch>" (gives up
//                                          after 30 s, status 1)
// A pixel matches when each of its colours is within `tolerance` of the picture's:
// the same page is not drawn to the same bits every time (a few edge pixels of a
// glyph or a border come out a step or two apart), while a frame without its
// text, or with it in the fallback font, differs by far more.
// Both start-up figures end here, so the program and the bare window are timed
// the same way: by what reaches the screen, not by what either reports.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Area {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

bool parse(const char* text, Area& area) {
    return std::sscanf(text, "%d,%d,%u,%u", &area.x, &area.y, &area.width, &area.height) == 4 &&
           area.width > 0 && area.height > 0;
}

// The regions' pixels, row after row, 24 bits of colour in 32 each; empty when
// the screen could not be read.
std::string read(Display* display, Window root, const std::vector<Area>& regions) {
    std::string pixels;
    for (const Area& area : regions) {
        XImage* image =
            XGetImage(display, root, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
        if (image == nullptr) return {};
        for (unsigned row = 0; row < area.height; ++row) {
            for (unsigned column = 0; column < area.width; ++column) {
                std::uint32_t pixel = 0;
                if (image->bits_per_pixel == 32)
                    std::memcpy(&pixel, image->data + row * image->bytes_per_line + column * 4,
                                sizeof pixel);
                else
                    pixel = static_cast<std::uint32_t>(
                        XGetPixel(image, static_cast<int>(column), static_cast<int>(row)));
                pixel &= 0xffffff;
                pixels.append(reinterpret_cast<const char*>(&pixel), sizeof pixel);
            }
        }
        XDestroyImage(image);
    }
    return pixels;
}

constexpr int tolerance = 16;

bool alike(const std::string& seen, const std::string& wanted) {
    if (seen.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const int a = static_cast<unsigned char>(seen[i]);
        const int b = static_cast<unsigned char>(wanted[i]);
        if (a - b > tolerance || b - a > tolerance) return false;
    }
    return true;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Area> regions;
    for (int i = 3; i < argc; ++i) {
        Area area;
        if (!parse(argv[i], area)) {
            std::fprintf(stderr, "not X,Y,W,H: %s\n", argv[i]);
            return 2;
        }
        regions.push_back(area);
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || regions.empty() || (mode != "capture" && mode != "match")) {
        std::fprintf(stderr,
                     "usage: tovik-watch capture|match FILE X,Y,W,H ... (with a display)\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);
    int status = 1;
    if (mode == "capture") {
        const std::string pixels = read(display, root, regions);
        std::ofstream file(argv[2], std::ios::binary);
        file << pixels;
        status = pixels.empty() || !file ? 1 : 0;
    } else {
        std::ifstream file(argv[2], std::ios::binary);
        const std::string wanted{std::istreambuf_iterator<char>(file),
                                 std::istreambuf_iterator<char>()};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!wanted.empty() && std::chrono::steady_clock::now() < until) {
            if (alike(read(display, root, regions), wanted)) {
                std::printf("seen %lld\n", now_ns());
                std::fflush(stdout);
                status = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    XCloseDisplay(display);
    return status;
}
