#pragma once
// The journal of a commit to the shared pack: what a commit is about to
// change, written before it changes anything (_src/.commit) and removed
// once it is done, so that the next MergedPack made on the folder can tell
// a commit cut short by a kill or a failure, and complete or undo it
// (MergedPack::settle_commit).
//
// On disk: JSON with two blanks a level, UTF-8 without a byte-order mark,
// CR LF between lines and none after the closing brace, members in this
// order:
//   "state_size"    the length in bytes of the state file the commit saves
//   "state_digest"  its stored_digest, as 16 lower-case hex digits
//   "archive"       true when the commit puts .pending/dlc.rpf in place
//   "incoming"      the pool names it moves from .incoming into the pool
//   "aside"         the pool files it moves into .replaced to make room
// "state_size" and "state_digest" are left out of a journal that names no
// state. A journal of an earlier version names the state by the SHA-1 of
// its bytes instead, as 40 lower-case hex digits under "state" (in place of
// the other two); it is still read, and trusted as it was meant.
//
// The journal lies in a folder that strangers may edit, so it is read
// leniently: a member missing or of another kind reads as its empty value
// (no state, no archive, no names), a digest that is not 16 lower-case hex
// digits as no state, and a name that is no plain file name is dropped. A
// journal that cannot be read at all (not UTF-8, not JSON, not an object)
// names no state: a journal that names no saved state has its commit
// undone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace qvk::merge {

// The state file a commit saves is told from the one it replaces by its
// length and stored_digest: the file on disk is one of the two, written
// whole by a rename, and the new one differs from the old by the weapon
// this build brings, which no one who wrote the old one could foresee.
// The digest is taken of the bytes the commit writes, already in hand.
// A journal of an earlier version names the state by its SHA-1 instead
// ("state"), and is read as it was meant.
struct StateMark {
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
};

struct CommitJournal {
    std::optional<StateMark> state;  // of the state file the commit saves
    std::string state_sha1;          // the same, in an earlier version's journal
    bool archive = false;            // whether it puts .pending/dlc.rpf in place
    std::vector<std::string> incoming;
    std::vector<std::string> aside;

    // The journal file's bytes. EncodingError for a name that is not UTF-8.
    Bytes encode() const;
    // The journal a journal file's bytes hold, read as the header says;
    // raises nothing but running out of memory.
    static CommitJournal decode_from(ByteView bytes);
};

// Writes `journal` to `file`, replacing it whole by a flushed rename.
void write_journal(const std::filesystem::path& file, const CommitJournal& journal);

// The entry `name` (a name as the journal and the state keep it) of one of
// the pack's folders.
std::filesystem::path entry_in(const std::filesystem::path& folder, const std::string& name);

// The pool files that would take the place of the incoming files `names`:
// same name, whatever the letter case, as the game's file system and
// Windows' see them.
std::vector<std::string> pool_names_matching(const std::filesystem::path& pool,
                                             const std::vector<std::string>& names);

}  // namespace qvk::merge
