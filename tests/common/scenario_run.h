// Runs a program as a script does, for the scenario tests: its output lines
// read as JSON (a line that is not JSON is kept as a discarded value) and
// its exit status, and the events of one kind among those lines.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro::test {

struct ProgramRun {
    int exitStatus = -1;
    std::vector<nlohmann::json> lines;
};

inline ProgramRun RunJsonLines(const std::string &command)
{
    ProgramRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return run;
    }
    char buffer[8192];
    std::string line;
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        line += buffer;
        if (line.back() == '\n') {
            run.lines.push_back(nlohmann::json::parse(line, nullptr, false));
            line.clear();
        }
    }
    const int status = pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline std::vector<nlohmann::json> EventsOf(const std::vector<nlohmann::json> &lines, const std::string &event)
{
    std::vector<nlohmann::json> out;
    for (const nlohmann::json &l : lines) {
        if (l.is_object() && l.value("event", "") == event) {
            out.push_back(l);
        }
    }
    return out;
}

}  // namespace tavro::test
