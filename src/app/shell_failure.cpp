// The words a failed build shows the user: what went wrong, with the file
// or folder at fault, and what to do next. The error report itself (its
// kind and message) stays in the log; here no error kind is named and no
// hidden temporary name is shown, since neither means anything to a player.

#include <string>
#include <system_error>
#include <vector>

#include "app/shell.hpp"
#include "pack/hidden_names.hpp"
#include "pack/install/installer.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/game_layout.hpp"
#include "util/text.hpp"

namespace qvk::shell::detail {

namespace {

bool has_second_line(std::string_view text) { return text.find('\n') != std::string_view::npos; }

bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    // Windows names files without regard to letter case.
    std::wstring x = a.native(), y = b.native();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (text::ascii_lower(x[i]) != text::ascii_lower(y[i])) return false;
    return true;
#else
    return a == b;
#endif
}

// Whether `p` lies in `folder` (or is it), by their names alone.
bool inside(const fs::path& p, const fs::path& folder) {
    if (p.empty() || folder.empty()) return false;
    const fs::path a = p.lexically_normal();
    const fs::path b = folder.lexically_normal();
    auto i = a.begin();
    for (auto j = b.begin(); j != b.end(); ++j) {
        if (j->empty()) continue;  // the trailing separator of "a/b/"
        if (i == a.end() || !same_component(*i, *j)) return false;
        ++i;
    }
    return true;
}

// A file the game, an archive tool or a mod manager may hold open.
bool is_game_file(const fs::path& p, const FailureSetting& at) {
    if (!at.game || p.empty()) return false;
    const std::string name = files::last_component(p);
    return inside(p, *at.game) || name == "update.rpf" || name == game::PACK_ARCHIVE;
}

fs::path system_temp() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path() : p;
}

// What the system said of a disk of the game, named as such.
std::string game_disk_words(const ErrorFacts& facts, const FailureSetting& at) {
    if (!at.game || !inside(facts.path, *at.game)) return {};
    const std::string game = files::path_text(*at.game);
    if (facts.has(Cause::disk_full))
        return "The disk that holds the game folder " + game +
               " is full: free some space on it, then build again.";
    if (facts.has(Cause::read_only))
        return "The game folder " + game +
               " lies on a read-only disk: make it writable, then build again.";
    return {};
}

// The advice for a message that brings none of its own, by where the file
// at fault lies.
std::string advice(FailureKind kind, const fs::path& at_fault, const FailureSetting& at) {
    const fs::path templates = at.data / "templates";
    const bool bad_data = kind == FailureKind::bad_data;
    if (inside(at_fault, templates))
        return "The template library may be damaged: delete the folder " +
               files::path_text(templates) + " so that the next build makes it again.";
    if (inside(at_fault, at.data))
        return "Put an intact copy of this file, taken from the game's update.rpf "
               "(common/data/ai), in the data folder " +
               files::path_text(at.data) + ".";
    if (inside(at_fault, at.input))
        return bad_data ? "A file of the replace folder is damaged or is no game resource: "
                          "download the mod again, or take that file out of " +
                              files::path_text(at.input) + "."
                        : "Check that the replace folder " + files::path_text(at.input) +
                              " is still there and can be read.";
    if (at.game && inside(at_fault, *at.game))
        return kind == FailureKind::missing
                   ? "Check the game folder " + files::path_text(*at.game) + ". " +
                         std::string(installer::MODS_RECIPE)
                   : "Check the game folder " + files::path_text(*at.game) + ".";
    if (inside(at_fault, at.output))
        return "Check that the disk has free space and that this account may write to " +
               files::path_text(at.output) + ".";
    if (const fs::path temp = system_temp(); inside(at_fault, temp))
        return "The build works in a temporary folder inside " + files::path_text(temp) +
               ": check that its disk has free space.";
    return {};
}

}  // namespace

std::string shown_message(std::string_view message, const ErrorFacts& facts) {
    std::string out(message);
    if (facts.path.empty()) return out;
    const fs::path shown = hidden_names::unhidden(facts.path);
    if (shown == facts.path) return out;
    const std::string hidden_text = files::path_text(facts.path);
    const std::string shown_text = files::path_text(shown);
    for (std::size_t at = out.find(hidden_text); at != std::string::npos;
         at = out.find(hidden_text, at + shown_text.size()))
        out.replace(at, hidden_text.size(), shown_text);
    return out;
}

std::string failure_help(FailureKind kind, std::string_view message, const ErrorFacts& facts,
                         const FailureSetting& at) {
    const std::string shown = shown_message(message, facts);
    const fs::path at_fault = hidden_names::unhidden(facts.path);
    std::vector<std::string> lines{shown};
    if (facts.has(Cause::held)) {
        if (is_game_file(at_fault, at))
            lines.emplace_back(
                "The game may be running: close GTA V (and any archive tool or mod manager "
                "that has this file open), then build again.");
        else
            lines.emplace_back(
                "Another program may hold this file open, or this account may not write "
                "there: close such programs, check the folder's permissions, then build "
                "again.");
    } else if (std::string disk = game_disk_words(facts, at); !disk.empty()) {
        lines.push_back(std::move(disk));
    } else if (at.game && facts.has(Cause::list_not_found)) {
        // The step a first-time player has most likely not taken.
        lines.push_back(std::string(installer::MODS_RECIPE) +
                        " The picture beside the game folder shows where.");
    } else if (!has_second_line(shown)) {
        // A message of two lines brings its own advice.
        if (std::string a = advice(kind, at_fault, at); !a.empty()) lines.push_back(std::move(a));
    }
    if (at.game && !facts.has(Cause::list_not_restored))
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

ErrorFacts facts_of(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->facts();
    if (const auto* sys = dynamic_cast<const fs::filesystem_error*>(&e))
        return files::error_facts(sys->path1(), sys->code());
    return {};
}

}  // namespace

std::string current_failure_help(const FailureSetting& at) {
    try {
        throw;
    } catch (const std::exception& e) {
        return failure_help(kind_of(e), e.what(), facts_of(e), at);
    } catch (...) {
        return failure_help(FailureKind::other, "The build stopped with an unknown error.", {}, at);
    }
}

}  // namespace qvk::shell::detail
