// Runs tshark (or any shell command) for the capture tests and returns its
// output lines.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tavro::sim::test {

// Output lines of a shell command; none when it cannot be started.
inline std::vector<std::string> Lines(const std::string &command)
{
    std::vector<std::string> lines;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return lines;
    }
    char buffer[4096];
    std::string text;
    while (fgets(buffer, sizeof buffer, p) != nullptr) {
        text += buffer;
    }
    pclose(p);
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool TsharkInstalled() { return !Lines("command -v tshark").empty(); }

}  // namespace tavro::sim::test
