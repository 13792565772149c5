// The commit journal as it lies in its file: a record read back by the
// next run to complete or undo a commit that a kill or a failure cut short.

#include "pack/shared/journal.hpp"

#include <string>
#include <vector>

#include "pack/shared/stored_record.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_io.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qvk::merge {

Bytes CommitJournal::encode() const {
    json::Json out = json::Json::object();
    if (state) {
        out["state_size"] = state->size;
        out["state_digest"] = digest_text(state->digest);
    }
    out["archive"] = archive;
    out["incoming"] = incoming;
    out["aside"] = aside;
    return to_bytes(text::to_crlf(json::dump_indented(out)));
}

// A journal that cannot be read names no saved state: its commit is undone.
CommitJournal CommitJournal::decode_from(ByteView bytes) {
    CommitJournal j;
    json::Json in;
    try {
        in = json::parse(text::from_crlf(to_string(bytes)));
    } catch (const JsonSyntaxError&) {
        return j;
    } catch (const EncodingError&) {
        return j;
    } catch (const InvalidDataError&) {
        return j;  // not UTF-8
    }
    if (!in.is_object()) return j;
    const auto names = [&](const char* key) {
        std::vector<std::string> out;
        if (in.contains(key) && in[key].is_array())
            for (const auto& n : in[key])
                if (n.is_string() && files::is_plain_file_name(n.get<std::string>()))
                    out.push_back(n.get<std::string>());
        return out;
    };
    if (in.contains("state_size") && in["state_size"].is_number_unsigned() &&
        in.contains("state_digest") && in["state_digest"].is_string()) {
        const std::optional<std::uint64_t> digest =
            digest_of_text(in["state_digest"].get<std::string>());
        if (digest) j.state = StateMark{in["state_size"].get<std::uint64_t>(), *digest};
    } else if (in.contains("state") && in["state"].is_string()) {
        j.state_sha1 = in["state"].get<std::string>();
    }
    if (in.contains("archive") && in["archive"].is_boolean()) j.archive = in["archive"].get<bool>();
    j.incoming = names("incoming");
    j.aside = names("aside");
    return j;
}

void write_journal(const std::filesystem::path& file, const CommitJournal& journal) {
    files::replace_file_atomically(file, journal.encode());
}

}  // namespace qvk::merge
