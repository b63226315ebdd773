/*
 * Creates a uniquely named directory under the system temporary directory, writes and reads whole
 * files in it in binary mode, and removes it with all its contents on destruction.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrelmoor-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Errors are ignored so the destructor never throws.
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path; }
    std::filesystem::path operator/(const std::string& name) const { return path / name; }

    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(path / name, std::ios::binary) << content;
    }
    // A file that does not exist reads as an empty string.
    std::string Read(const std::string& name) const {
        std::ifstream in(path / name, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(path / name); }

  private:
    std::filesystem::path path;
};
