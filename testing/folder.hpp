// A temporary folder for one test, removed with everything in it when the
// Folder goes; and paths from UTF-8 text on every platform. A Folder belongs
// to the test that made it; the functions may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tovik::testing {

// A path from UTF-8 text on every platform (Windows would read a plain
// std::string in its ANSI code page).
std::filesystem::path utf8_path(const std::string& text);
std::string utf8_text(const std::filesystem::path& path);

class Folder {
  public:
    // A new folder of a random name that no other process has.
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const {
        return path_ / utf8_path(name);
    }

  private:
    std::filesystem::path path_;
};

}  // namespace tovik::testing
