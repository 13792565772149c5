// The words a failed build shows the user: what went wrong, with the file
// or folder at fault, and what to do next. The error report itself (its
// kind and message) stays in the log; here no error kind is named and no
// hidden temporary name is shown, since neither means anything to a player.

#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "app/shell.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace qvk::shell::detail {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return !part.empty() && text.find(part) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A folder as the message shows it, so that "is the path inside" is a text
// test on the message.
bool mentions(std::string_view message, const fs::path& folder) {
    if (folder.empty()) return false;
    return contains(message, files::path_text(folder));
}

// What Windows and the C library say when another program holds a file or
// the account may not write it.
bool held_or_denied(std::string_view message) {
    const std::string m = ascii_lower(message);
    for (const char* text :
         {"access is denied", "access denied", "sharing violation", "used by another process",
          "locked", "lock violation", "permission denied", "resource busy", "text file busy"})
        if (contains(m, text)) return true;
    return false;
}

bool names_game_file(std::string_view message, const FailureSetting& at) {
    if (!at.game) return false;
    return mentions(message, *at.game) || contains(message, "update.rpf") ||
           contains(message, "dlc.rpf");
}

fs::path system_temp() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path() : p;
}

// The advice for a message that brings none of its own.
std::string advice(FailureKind kind, std::string_view message, const FailureSetting& at) {
    const fs::path templates = at.data / "templates";
    const bool bad_data = kind == FailureKind::bad_data;
    if (mentions(message, templates))
        return "The template library may be damaged: delete the folder " +
               files::path_text(templates) + " so that the next build makes it again.";
    if (mentions(message, at.data))
        return "Put an intact copy of this file, taken from the game's update.rpf "
               "(common/data/ai), in the data folder " +
               files::path_text(at.data) + ".";
    if (mentions(message, at.input))
        return bad_data ? "A file of the replace folder is damaged or is no game resource: "
                          "download the mod again, or take that file out of " +
                              files::path_text(at.input) + "."
                        : "Check that the replace folder " + files::path_text(at.input) +
                              " is still there and can be read.";
    if (at.game && mentions(message, *at.game))
        return kind == FailureKind::missing
                   ? "Check the game folder " + files::path_text(*at.game) +
                         ": the install needs " +
                         files::path_text(fs::path("mods") / "update" / "update.rpf") +
                         " in it, a copy of the game's own " +
                         files::path_text(fs::path("update") / "update.rpf") + "."
                   : "Check the game folder " + files::path_text(*at.game) + ".";
    if (mentions(message, at.output))
        return "Check that the disk has free space and that this account may write to " +
               files::path_text(at.output) + ".";
    if (const fs::path temp = system_temp(); mentions(message, temp))
        return "The build works in a temporary folder inside " + files::path_text(temp) +
               ": check that its disk has free space.";
    return {};
}

}  // namespace

std::string shown_message(std::string_view message) {
    // ".dlc.rpf.tmp-12-345-6" or ".dlc.rpf.qvk-install-7-0", the hidden
    // names a file is written under before it is renamed into place: the
    // user knows the file by the name it is going to have.
    static const std::regex hidden(
        R"((^|[/\\ '"(])\.([^/\\:\n'"]+?)(?:\.tmp-\d+-\d+-\d+|\.qvk-install-\d+-\d+)+)");
    return std::regex_replace(std::string(message), hidden, "$1$2");
}

std::string failure_help(FailureKind kind, std::string_view message, const FailureSetting& at) {
    const std::string shown = shown_message(message);
    std::vector<std::string> lines{shown};
    if (held_or_denied(shown)) {
        if (names_game_file(shown, at))
            lines.emplace_back(
                "The game may be running: close GTA V (and any archive tool or mod manager "
                "that has this file open), then build again.");
        else
            lines.emplace_back(
                "Another program may hold this file open, or this account may not write "
                "there: close such programs, check the folder's permissions, then build "
                "again.");
    } else if (kind == FailureKind::missing && at.game && contains(shown, "update.rpf not found")) {
        // The step a first-time player has most likely not taken.
        lines.push_back("Copy the game's own " +
                        files::path_text(fs::path("update") / "update.rpf") + " to " +
                        files::path_text(fs::path("mods") / "update" / "update.rpf") +
                        " in the game folder (the picture beside the game folder shows where).");
    } else if (!contains(shown, "\n")) {
        // A message of two lines brings its own advice.
        if (std::string a = advice(kind, shown, at); !a.empty()) lines.push_back(std::move(a));
    }
    if (at.game && !contains(shown, "still lists the pack"))
        lines.emplace_back(at.installing ? "The installation stopped before it changed anything: "
                                           "nothing in the game was changed."
                                         : "Nothing in the game was changed.");
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

namespace {

template <class... Kinds>
bool is_one_of(const std::exception& e) {
    return ((dynamic_cast<const Kinds*>(&e) != nullptr) || ...);
}

FailureKind kind_of(const std::exception& e) {
    if (is_one_of<NotFoundError>(e)) return FailureKind::missing;
    if (is_one_of<FileSystemError, fs::filesystem_error>(e)) return FailureKind::file_system;
    if (is_one_of<InvalidDataError, TruncatedDataError, DecompressionError, XmlSyntaxError,
                  JsonSyntaxError, MissingKeyError>(e))
        return FailureKind::bad_data;
    return FailureKind::other;
}

}  // namespace

std::string current_failure_help(const FailureSetting& at) {
    try {
        throw;
    } catch (const std::exception& e) {
        return failure_help(kind_of(e), e.what(), at);
    } catch (...) {
        return failure_help(FailureKind::other, "The build stopped with an unknown error.", at);
    }
}

}  // namespace qvk::shell::detail
