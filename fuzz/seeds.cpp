// Writes the seed corpus: one small file per hostile case, for each target, below DIR
// (tests/fuzz_corpus), then prints each file's outcome in the form of the table
// tests/fuzz_corpus/expected.tsv, so that a new case's line can be checked and added.
//   fk_fuzz_seeds DIR          write the files and print the table
//   fk_fuzz_seeds --table DIR  print the table of the files already there
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fk_core/entry.h"
#include "fk_core/json_text.h"
#include "fk_core/pin.h"
#include "fk_core/vault.h"
#include "fuzz/checks.h"

namespace fs = std::filesystem;
using fk::Bytes;
using fk::Json;
using fk::fuzz::ChunkSpec;

namespace {

// One corpus file, written to DIR/target/name. The target must be a name from targets(), or
// print_table() passes the file by; two seeds with the same pair would overwrite one another.
struct Seed {
  std::string target, name;
  Bytes bytes;
};

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Entry cases come in two forms. "entry_raw" seeds are finished entries, damaged afterwards or
// sealed around hostile metadata; "entry_sealed" seeds are descriptions that the check seals
// itself, which suits odd chunk layouts.
std::vector<Seed> entry_seeds() {
  std::vector<Seed> out;
  auto raw = [&](const std::string& name, const Bytes& b) { out.push_back({"entry_raw", name, b}); };
  auto sealed = [&](const std::string& name, std::string_view meta,
                    const std::vector<ChunkSpec>& chunks) {
    out.push_back({"entry_sealed", name, fk::fuzz::sealed_input(meta, chunks)});
  };
  const std::string file = R"({"t": "f", "p": "sub/x.txt", "sz": 5, "mt": 1600000000.25, "at": 1600000100.5, "a": 128})";
  const std::vector<ChunkSpec> hello = {{0, true, B("hello")}};
  const Bytes good = fk::fuzz::seal_entry(file, hello);
  // 56 is the fixed head: 8 bytes of magic, 32 of ephemeral key, 12 of nonce and 4 of metadata
  // length. The sum comes to 21 bytes before the end, where the single chunk begins.
  const size_t first = 56 + (good.size() - 56 - 21);  // the chunk is 5 + 16 bytes
  raw("good_file", good);
  // A folder carries a chunk as well, empty and flagged last.
  raw("good_dir", fk::fuzz::seal_entry(R"({"t": "d", "p": "a/b", "mt": 1500000000.5, "a": 16})",
                                       {{0, true, {}}}));
  raw("empty_file", fk::fuzz::seal_entry(R"({"t": "f", "p": "empty", "sz": 0})", {{0, true, {}}}));
  // Changes a single bit in a copy, so the length and the other fields stay intact.
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 4;
    return b;
  };
  // Three regions are hit: size - 3 lies in the chunk's closing tag, 60 is four bytes into the
  // sealed metadata, and 9 is the second byte of the ephemeral key.
  raw("chunk_bit_flipped", flipped(good.size() - 3));
  raw("metadata_bit_flipped", flipped(60));
  raw("head_key_bit_flipped", flipped(9));
  Bytes appended = good;
  appended.push_back('x');
  raw("one_byte_appended", appended);
  raw("cut_inside_chunk", Bytes(good.begin(), good.end() - 4));
  // Ends exactly where the chunk would begin: head and metadata are whole, but no chunk follows.
  raw("cut_after_metadata", Bytes(good.begin(), good.begin() + static_cast<long>(first)));
  // Overwrites the length at offset 52, low byte first, and leaves the rest of the entry as it
  // was.
  auto with_len = [&](uint32_t m) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[52 + i] = static_cast<uint8_t>(m >> (8 * i));
    return b;
  };
  // 1048576 is 2 to the 20th, so these two stand on either side of that boundary. Both claim far
  // more than the file holds.
  raw("length_1048577", with_len(1048577));
  raw("length_1048576", with_len(1048576));
  raw("length_0", with_len(0));
  // One less than the 16-byte tag, so not even empty metadata would fit.
  raw("length_15", with_len(15));
  // One byte short of the 56-byte head.
  raw("short_head", Bytes(good.begin(), good.begin() + 55));
  raw("empty", {});
  Bytes magic = good;
  magic[5] = '2';
  raw("wrong_magic", magic);
  Bytes low = good;
  // Bytes 8 to 39 are the ephemeral public key, between the magic and the nonce.
  std::fill(low.begin() + 8, low.begin() + 40, 0);
  raw("low_order_key", low);
  // Seals the content as a single last chunk with valid tags, so the decryption succeeds and the
  // metadata decides the outcome.
  auto one = [&](const std::string& name, const std::string& meta, const std::string& content) {
    raw(name, fk::fuzz::seal_entry(meta, {{0, true, B(content)}}));
  };
  // "escape" is 6 bytes long and matches "sz" in these path cases, so a refusal comes from the
  // path and not from the size.
  one("path_escapes", R"({"t": "f", "p": "../逃出去.txt", "sz": 6})", "escape");
  one("path_absolute", R"({"t": "f", "p": "/tmp/escaped.txt", "sz": 6})", "escape");
  one("path_doubled_separator", R"({"t": "f", "p": "a//b", "sz": 6})", "escape");
  one("path_drive_letter", R"({"t": "f", "p": "C:/x", "sz": 6})", "escape");
  // In a raw string the escape reaches the JSON parser as written, and the NUL appears when the
  // metadata is parsed.
  one("path_nul", R"({"t": "f", "p": "a\u0000b", "sz": 6})", "escape");
  one("path_backslash_dotdot", R"({"t": "f", "p": "a\\..\\..\\x", "sz": 6})", "escape");
  one("path_through_dir_link", R"({"t": "f", "p": "link/x.txt", "sz": 6})", "escape");
  one("path_at_file_link", R"({"t": "f", "p": "flink", "sz": 6})", "escape");
  one("dir_through_link", R"({"t": "d", "p": "link/sub"})", "");
  one("path_through_file", R"({"t": "f", "p": "taken.txt/x", "sz": 6})", "escape");
  one("path_taken", R"({"t": "f", "p": "taken.txt", "sz": 4})", "ours");
  one("path_missing", R"({"t": "f", "sz": 4})", "ours");
  one("path_number", R"({"t": "f", "p": 5, "sz": 4})", "ours");
  // "short" has 5 bytes. The cases give a wrong number, no number, the right digits as text, and
  // the right amount with a minus sign.
  one("size_mismatch", R"({"t": "f", "p": "s.txt", "sz": 99})", "short");
  one("size_missing", R"({"t": "f", "p": "s.txt"})", "short");
  one("size_text", R"({"t": "f", "p": "s.txt", "sz": "5"})", "short");
  one("size_negative", R"({"t": "f", "p": "s.txt", "sz": -5})", "short");
  one("metadata_array", R"([1, 2])", "x");
  one("metadata_not_json", R"({"t": "f",)", "x");
  // An ordinary literal on purpose: in a raw string \xff would stay four characters instead of
  // becoming the one byte that UTF-8 does not allow.
  one("metadata_not_utf8", "{\"t\": \"f\", \"p\": \"\xff\", \"sz\": 1}", "x");
  one("time_text", R"({"t": "f", "p": "t.txt", "sz": 1, "mt": "yesterday"})", "x");
  // Both times are finite doubles but lie far outside what a 64-bit integer can hold.
  one("time_huge", R"({"t": "f", "p": "t.txt", "sz": 1, "mt": 1e300, "at": -1e300})", "x");
  one("attrs_negative", R"({"t": "f", "p": "t.txt", "sz": 1, "a": -1})", "x");
  // 65536 is the first value that no longer fits 16 bits.
  one("mode_too_big", R"({"t": "f", "p": "t.txt", "sz": 1, "m": 65536})", "x");
  // 4000000000 fits an unsigned 32-bit number but not a signed one.
  one("mode_none_owner_odd", R"({"t": "f", "p": "t.txt", "sz": 1, "m": 0, "u": 4000000000, "g": 12345})", "x");
  one("dir_mode_none", R"({"t": "d", "p": "locked/in", "m": 0})", "");
  one("kind_number", R"({"t": 5, "p": "k.txt", "sz": 1})", "x");
  // 300 characters go past the 255 bytes that common Linux file systems allow for one name.
  one("name_too_long", R"({"t": "f", "p": ")" + std::string(300, 'n') + R"(", "sz": 1})", "x");

  // The chunk layouts, sealed by the target itself (a full chunk is a flag, not a megabyte).
  sealed("good_file", file, hello);
  sealed("good_dir", R"({"t": "d", "p": "a/b"})", {{0, true, {}}});
  sealed("no_chunk", R"({"t": "f", "p": "x", "sz": 0})", {});
  // The content is complete and its size is right, but nothing marks the end of the entry.
  sealed("last_flag_missing", R"({"t": "f", "p": "x", "sz": 5})", {{0, false, B("hello")}});
  // The chunk at position 0 is sealed as index 1, which sealed_input() writes as the flag byte 9.
  sealed("wrong_index", R"({"t": "f", "p": "x", "sz": 5})", {{1, true, B("hello")}});
  sealed("extra_chunk_after_last", R"({"t": "f", "p": "x", "sz": 5})",
         {{0, true, B("hello")}, {1, true, B("")}});
  // The sizes add up to 6 as recorded; what is odd is a 3-byte chunk followed by another one.
  sealed("short_chunk_not_last", R"({"t": "f", "p": "x", "sz": 6})",
         {{0, false, B("abc")}, {1, true, B("def")}});
  sealed("size_mismatch", R"({"t": "f", "p": "x", "sz": 4})", hello);
  sealed("unsafe_path", R"({"t": "f", "p": "../x", "sz": 5})", hello);
  // The partial suffix inside a recorded folder's name and at the end of the file's own.
  sealed("part_suffix_in_path", R"({"t": "f", "p": "d.~fkpartx/y.~fkpart", "sz": 5})", hello);
  sealed("metadata_empty", "", hello);
  // 4000 brackets, nested 2000 deep; the text still fits the 16-bit length of the input.
  sealed("metadata_deep", std::string(2000, '[') + std::string(2000, ']'), hello);
  // Two full chunks, flagged in the input (0x02 / 0x03) rather than written out.
  auto full = [](uint8_t h) {
    // A full chunk is this one byte alone: bit 1 says full, bit 0 says last, and no size or
    // content follows.
    Bytes b{static_cast<uint8_t>(h)};
    return b;
  };
  {
    const std::string meta = R"({"t": "f", "p": "big", "sz": 2097152})";
    // The metadata is shorter than 256 bytes, so the high length byte can be written as 0.
    Bytes in = {static_cast<uint8_t>(meta.size()), 0};
    in.insert(in.end(), meta.begin(), meta.end());
    Bytes two = in;
    for (auto b : {full(0x02), full(0x03)}) two.insert(two.end(), b.begin(), b.end());
    out.push_back({"entry_sealed", "two_full_chunks", two});
    Bytes swapped = in;  // chunk 1 first, then chunk 0 flagged last
    // The index sits above the two flag bits as index plus one. 0x02 | (2 << 2) is 0x0A, index 1
    // at position 0; 0x03 | (1 << 2) is 0x07, index 0 at position 1 and flagged last.
    for (auto b : {full(0x02 | (2 << 2)), full(0x03 | (1 << 2))})
      swapped.insert(swapped.end(), b.begin(), b.end());
    out.push_back({"entry_sealed", "full_chunks_swapped", swapped});
    Bytes cut = in;  // one full chunk that is not flagged last, and nothing after it
    cut.push_back(0x02);
    out.push_back({"entry_sealed", "cut_after_full_chunk", cut});
    // 1048576 is one full chunk, so the empty chunk after it adds nothing to the recorded size.
    const std::string meta1 = R"({"t": "f", "p": "big", "sz": 1048576})";
    Bytes exact = {static_cast<uint8_t>(meta1.size()), 0};
    exact.insert(exact.end(), meta1.begin(), meta1.end());
    Bytes empty_last = exact;  // a full chunk, then an empty last one: readers accept it
    empty_last.push_back(0x02);
    // Flag byte 1 for last, then a two-byte size of 0.
    empty_last.insert(empty_last.end(), {0x01, 0, 0});
    out.push_back({"entry_sealed", "full_then_empty_last", empty_last});
  }
  return out;
}

// Cases start from the fixed vault's valid text and mostly change one member, so that the outcome
// can be traced to that member.
std::vector<Seed> vault_seeds() {
  std::vector<Seed> out;
  const std::string good = fk::fuzz::fixed_vault_text();
  const Json v = Json::parse(good);
  auto add = [&](const std::string& name, const std::string& text) {
    out.push_back({"vault", name, B(text)});
  };
  auto changed = [&](const std::string& name, const std::function<void(Json&)>& change) {
    // Works on a fresh copy, so changes do not pile up from case to case.
    Json w = v;
    change(w);
    add(name, fk::json_file_text(w));
  };
  add("good", good);
  changed("version_2", [](Json& w) { w["v"] = 2; });
  changed("version_text", [](Json& w) { w["v"] = "1"; });
  changed("magic_changed", [](Json& w) { w["magic"] = "ZVFX"; });
  changed("id_upper_case", [](Json& w) { w["id"] = "5EED5EED5EED5EED5EED5EED5EED5EED"; });
  changed("id_31_digits", [](Json& w) { w["id"] = "5eed5eed5eed5eed5eed5eed5eed5ee"; });
  // Well formed, so it passes the id test of loading; the entry that check_vault seals is bound to
  // FIXED_ID and must not read with it.
  changed("other_id", [](Json& w) { w["id"] = "0000000000000000000000000000beef"; });
  add("syntax_error", R"({"magic": "ZVFK", "v": 1,)");
  add("not_utf8", "{\"magic\": \"\xff\"}");
  add("top_level_array", "[" + good + "]");
  add("bom", "\xEF\xBB\xBF" + good);
  add("empty", "");
  changed("pw_missing", [](Json& w) { w.erase("pw"); });
  changed("pw_text", [](Json& w) { w["pw"] = "secret"; });
  changed("pw_salt_not_base64", [](Json& w) { w["pw"]["salt"] = "@@@"; });
  changed("pw_salt_15_bytes", [](Json& w) { w["pw"]["salt"] = fk::b64(Bytes(15, 1)); });
  // The text remains valid base64 of the same length, so the damage shows up when the wrap is
  // opened and not while it is parsed.
  changed("pw_ct_flipped", [](Json& w) {
    Bytes ct = fk::unb64(w["pw"]["ct"].get<std::string>());
    ct[0] ^= 1;
    w["pw"]["ct"] = fk::b64(ct);
  });
  changed("pw_n_huge", [](Json& w) { w["pw"]["n"] = uint64_t{1} << 40; });
  // scrypt requires n to be a power of two.
  changed("pw_n_not_power_of_two", [](Json& w) { w["pw"]["n"] = 1000; });
  changed("pw_r_zero", [](Json& w) { w["pw"]["r"] = 0; });
  changed("pw_p_negative", [](Json& w) { w["pw"]["p"] = -1; });
  // The right value in the wrong type: the wrap was made with n = 16.
  changed("pw_n_float", [](Json& w) { w["pw"]["n"] = 16.0; });
  // 32 is a valid n but not the 16 the wrap was made with, so the derived key differs.
  changed("pw_other_n", [](Json& w) { w["pw"]["n"] = 32; });
  changed("pub_number", [](Json& w) { w["pub"] = 5; });
  changed("pub_missing", [](Json& w) { w.erase("pub"); });
  changed("pub_not_base64", [](Json& w) { w["pub"] = "Zg="; });
  // An X25519 public key has 32 bytes; this is one short, and the next case has the right length
  // but another key.
  changed("pub_31_bytes", [](Json& w) { w["pub"] = fk::b64(Bytes(31, 9)); });
  changed("pub_other_key", [](Json& w) { w["pub"] = fk::b64(Bytes(32, 9)); });
  changed("keys_not_array", [](Json& w) { w["keys"] = "k"; });
  changed("key_ct_flipped", [](Json& w) {
    Bytes ct = fk::unb64(w["keys"][0]["ct"].get<std::string>());
    ct[3] ^= 1;
    w["keys"][0]["ct"] = fk::b64(ct);
  });
  // One base64 character carries 6 bits, too few for a byte.
  changed("key_nonce_not_base64", [](Json& w) { w["keys"][0]["nonce"] = "Y"; });
  changed("key_entry_number", [](Json& w) { w["keys"][0] = 7; });
  // Members the program does not know have to survive: check_vault compares the record after
  // saving and loading it.
  changed("unknown_members", [](Json& w) {
    w["extra"] = Json::array({1, "二", nullptr, Json::object({{"x", 1.5}})});
  });
  {
    Json w = v;
    Json deep = Json::array();
    // Each pass wraps the value in one more array, which ends at 501 levels below the object.
    for (int i = 0; i < 500; ++i) deep = Json::array({deep});
    w["deep"] = deep;
    add("deep_nesting", w.dump());
  }
  // Deeper than the program reads, where the PIN belongs; and an unknown member that takes
  // the record to exactly the deepest nesting read.
  auto nested = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  {
    std::string t = v.dump();
    // Inserted as text before the closing brace. The object is a level of its own, so
    // JSON_MAX_DEPTH arrays inside it go one past the limit.
    t.insert(t.size() - 1, ",\"pin\":" + nested(fk::JSON_MAX_DEPTH));
    add("deep_in_pin", t);
    t = v.dump();
    // One array fewer, so that object and arrays together reach exactly JSON_MAX_DEPTH.
    t.insert(t.size() - 1, ",\"x\":" + nested(fk::JSON_MAX_DEPTH - 1));
    add("nesting_at_limit", t);
  }
  return out;
}

// Cases for the PIN check, in its two input forms: with() has the content sealed during the check,
// raw() hands over the record as it stands.
std::vector<Seed> pin_seeds() {
  std::vector<Seed> out;
  auto [rec_text, sealed] = fk::fuzz::fixed_pin_parts();
  const Json rec = Json::parse(rec_text);
  auto with = [&](const std::string& name, const Json& r, const std::string& content) {
    const std::string t = r.dump();
    // Mode byte 1, then the record's length in two bytes, low one first; what remains after the
    // record is the content to seal.
    Bytes b{1, static_cast<uint8_t>(t.size()), static_cast<uint8_t>(t.size() >> 8)};
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), content.begin(), content.end());
    out.push_back({"pin", name, b});
  };
  auto raw = [&](const std::string& name, const std::string& text) {
    // Mode byte 0: nothing is sealed, and the record keeps the "dpapi" given here.
    Bytes b{0};
    b.insert(b.end(), text.begin(), text.end());
    out.push_back({"pin", name, b});
  };
  auto fails = [&](const Json& value) {
    Json r = rec;
    r["fails"] = value;
    return r;
  };
  // The sealed content of another PIN's wrap, under this record's salt: a wrong PIN.
  Json other = Json::parse(sealed);
  Bytes ct = fk::unb64(other["ct"].get<std::string>());
  // Changing the ciphertext makes its tag fail, which looks the same as a key derived from a wrong
  // PIN. The content stays well-formed JSON and base64.
  ct[0] ^= 0x55;
  other["ct"] = fk::b64(ct);
  const std::string wrong = fk::json_inline_text(other);
  with("right", rec, sealed);
  // Opening has to bring the count from 3 back to 0.
  with("right_after_3_wrong", fails(3), sealed);
  with("wrong_first", rec, wrong);
  with("wrong_at_3", fails(3), wrong);
  // The count would become 5, so the PIN is discarded; the case before goes from 3 to 4 and keeps
  // it.
  with("wrong_at_4_discards", fails(4), wrong);
  // A missing count is taken as 0, so one wrong PIN leaves it at 1.
  with("wrong_fails_missing", [&] { Json r = rec; r.erase("fails"); return r; }(), wrong);
  // A count that is not a whole number from 0 to 4 is taken as being at the limit, so a single
  // wrong PIN discards the record.
  with("wrong_fails_negative", fails(-3), wrong);
  with("wrong_fails_text", fails("2"), wrong);
  with("wrong_fails_int_max", fails(2147483647), wrong);
  // 2 to the 32nd plus 1: cut to 32 bits it would pass for a count of 1.
  with("wrong_fails_past_32_bits", fails(uint64_t{4294967297}), wrong);
  with("wrong_fails_float", fails(2.5), wrong);
  // A float with a whole value counts: 2.0 is read as 2 and becomes 3, while 2.5 above is at the
  // limit.
  with("wrong_fails_whole_float", fails(2.0), wrong);
  // From here the sealing itself succeeds and the content is malformed, so the fault appears after
  // unsealing.
  with("content_not_json", rec, "nonce ct");
  with("content_not_ascii", rec, "{\"nonce\": \"\xe4\xb8\xad\", \"ct\": \"x\"}");
  with("content_without_ct", rec, R"({"nonce": "AAAAAAAAAAAAAAAA"})");
  with("content_ct_number", rec, R"({"nonce": "AAAAAAAAAAAAAAAA", "ct": 5})");
  with("content_array", rec, R"(["nonce", "ct"])");
  with("salt_not_base64", [&] { Json r = rec; r["salt"] = "@"; return r; }(), sealed);
  with("n_huge", [&] { Json r = rec; r["n"] = uint64_t{1} << 62; return r; }(), sealed);
  with("dpapi_number", rec, sealed);  // replaced by the sealed content: same as right
  Json plain = rec;
  plain["dpapi"] = "AAAA";
  raw("dpapi_short_blob", plain.dump());
  plain["dpapi"] = fk::b64(Bytes(80, 0x5a));
  raw("dpapi_foreign_blob", plain.dump());
  plain["dpapi"] = "not base64 ===";
  raw("dpapi_not_base64", plain.dump());
  plain["dpapi"] = 5;
  raw("dpapi_number", plain.dump());
  raw("pin_null", "null");
  raw("pin_array", "[1, 2]");
  // check_pin stores text that does not parse as a JSON string, so the record becomes that string.
  raw("pin_not_json", "{\"salt\":");
  // One level past JSON_MAX_DEPTH on its own, before the vault object around it is counted.
  raw("pin_deep", std::string(fk::JSON_MAX_DEPTH + 1, '[') + std::string(fk::JSON_MAX_DEPTH + 1, ']'));
  return out;
}

// Cases for the key file: a mode byte, then the file's text. They build on the fixed key, partly
// with a list that ties it to the fixed vault's id and a path.
std::vector<Seed> key_seeds() {
  std::vector<Seed> out;
  const Json key = Json::parse(fk::fuzz::fixed_key_text());
  auto add = [&](const std::string& name, uint8_t mode, const std::string& text) {
    // Braces make a list of one element; with parentheses the mode would be taken as a count.
    Bytes b{mode};
    b.insert(b.end(), text.begin(), text.end());
    out.push_back({"keyfile", name, b});
  };
  auto changed = [&](const std::string& name, uint8_t mode, const std::function<void(Json&)>& f) {
    Json k = key;
    f(k);
    add(name, mode, fk::json_file_text(k));
  };
  Json bound = key;
  Json entry = Json::object({{"id", std::string(fk::fuzz::FIXED_ID)}, {"path", "/vaults/v"}, {"name", "v"}});
  bound["vaults"] = Json::array({entry});
  // Varies the recorded path and nothing else. The parameter is Json rather than text so that a
  // number can be passed too.
  auto bound_with = [&](const std::string& name, const Json& path) {
    Json k = bound;
    k["vaults"][0]["path"] = path;
    add(name, 1, fk::json_file_text(k));
  };
  add("bound", 1, fk::json_file_text(bound));
  add("copy_on_other_volume", 2, fk::json_file_text(bound));
  // The empty change leaves the fixed key without the entry that "bound" adds.
  changed("unbound", 1, [](Json&) {});
  changed("check_upper_case", 0, [](Json& k) {
    std::string c = k["check"].get<std::string>();
    // toupper() is undefined for negative values, so the character is made unsigned first.
    for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    k["check"] = c;
  });
  changed("check_missing", 0, [](Json& k) { k.erase("check"); });
  changed("magic_wrong", 1, [](Json& k) { k["magic"] = "ZVFK"; });
  changed("kid_15_digits", 1, [](Json& k) { k["kid"] = "001122334455667"; });
  changed("kid_upper_case", 1, [](Json& k) { k["kid"] = "00112233445566AA"; });
  changed("kid_number", 1, [](Json& k) { k["kid"] = 17; });
  changed("secret_missing", 1, [](Json& k) { k.erase("secret"); });
  changed("secret_bad_padding", 0, [](Json& k) { k["secret"] = "YQ"; });
  changed("secret_outside_alphabet", 1, [](Json& k) { k["secret"] = "$$"; });
  changed("secret_not_ascii", 1, [](Json& k) { k["secret"] = "密"; });
  // 16 lower-case hex digits like the fixed kid, so the form is right and just the value differs.
  changed("other_kid", 1, [](Json& k) { k["kid"] = "ffeeddccbbaa9988"; });
  changed("vaults_not_array", 1, [](Json& k) { k["vaults"] = "v"; });
  {
    std::string t = fk::json_inline_text(bound);
    // The object counts as a level, so these arrays nest one deeper than JSON_MAX_DEPTH.
    t.insert(t.size() - 1, ", \"x\": " + std::string(fk::JSON_MAX_DEPTH, '[') +
                               std::string(fk::JSON_MAX_DEPTH, ']'));
    add("deep_member", 1, t);
  }
  add("not_json", 1, "{\"magic\": ");
  add("array", 1, "[]");
  add("empty", 0, "");
  bound_with("path_backslashes", "\\vaults\\v");
  bound_with("path_climbs_to_other_drive", "/../A/vaults/v");
  bound_with("path_dot_components", "/vaults/./v/.");
  bound_with("path_doubled_separators", "//vaults//v");
  // The length is given because a plain literal would end at the NUL: 9 characters, the NUL and
  // "/x" make 12.
  bound_with("path_nul", std::string("/vaults/v\0/x", 12));
  bound_with("path_empty", "");
  bound_with("path_number", 5);
  return out;
}

// The input is the path itself, without a mode byte. Relative paths inside a folder come first,
// absolute vault paths towards the end.
std::vector<Seed> path_seeds() {
  std::vector<Seed> out;
  auto add = [&](const std::string& name, const std::string& s) {
    out.push_back({"recorded_path", name, B(s)});
  };
  add("plain", "a.txt");
  add("nested", "a/b/c.txt");
  add("backslashes", "a\\b\\c.txt");
  add("chinese", "報告/年度.docx");
  // Two dots as part of a longer name, in contrast to the cases where ".." is a whole component.
  add("dots_in_names", "..a/b..");
  add("climbs", "../逃出去.txt");
  // Climbs, yet would still end up inside the folder.
  add("climbs_inside", "a/../b");
  add("dot", "./a");
  add("absolute", "/etc/passwd");
  add("leading_backslash", "\\a");
  add("trailing_separator", "a/");
  add("doubled_separator", "a//b");
  add("drive_letter", "C:/x");
  add("stream", "a.txt:stream");
  add("nul", std::string("a\0b", 3));
  add("empty", "");
  add("dotdot", "..");
  add("vault_path", "/vaults/v");
  add("vault_path_climbs", "/../A/vaults/v");
  add("vault_path_trailing", "/vaults/v/");
  add("not_utf8", "\xff/vaults/v");
  return out;
}

// Cases for the settings file. Most pair a known key with a wrong type or an extreme value;
// check_settings works out the expected result itself.
std::vector<Seed> settings_seeds() {
  std::vector<Seed> out;
  auto add = [&](const std::string& name, const std::string& s) {
    out.push_back({"settings", name, B(s)});
  };
  add("layout", "{\r\n \"vaults\": [\r\n  \"D:\\\\機密資料\",\r\n  \"E:\\\\私人\"\r\n ],\r\n \"zoom\": 1.1,\r\n"
                " \"auto_open_key\": false,\r\n \"auto_lock_key\": true,\r\n \"wipe\": true,\r\n \"guard\": true\r\n}");
  add("zoom_whole", R"({"zoom": 2})");
  add("zoom_real", R"({"zoom": 2.0})");
  add("zoom_exponent", R"({"zoom": 1.2e0})");
  add("zoom_text", R"({"zoom": "1.2"})");
  // Larger than the largest double, about 1.8e308; the next case is the smallest positive one.
  add("zoom_overflow", R"({"zoom": 1e400})");
  add("zoom_tiny", R"({"zoom": 5e-324})");
  add("wipe_number", R"({"wipe": 0})");
  add("wipe_null", R"({"wipe": null})");
  add("guard_false", R"({"guard": false})");
  add("auto_open_text", R"({"auto_open_key": "true"})");
  add("vaults_mixed", R"({"vaults": ["/a", 3, null, "/b", "/a"]})");
  add("vaults_text", R"({"vaults": "/a"})");
  add("bom", "\xEF\xBB\xBF{\"guard\": false}");
  // Valid JSON, but the key lies inside an array, so the default for "guard" stays.
  add("top_level_array", R"([{"guard": false}])");
  add("not_utf8", "{\"vaults\": [\"\xff\"], \"guard\": false}");
  add("syntax_error", R"({"guard": false,)");
  add("any_line_ends", "{\n\"guard\": false\r\n}");
  add("unknown_key", R"({"guard": false, "theme": "dark"})");
  // The loader and check_settings have to agree on which of the two values counts.
  add("duplicate_key", R"({"guard": false, "guard": true})");
  add("empty", "");
  add("deep", std::string(3000, '[') + std::string(3000, ']'));
  return out;
}

// Mostly variations of short texts in padding and alphabet, where strict and lenient decoders part
// ways.
std::vector<Seed> base64_seeds() {
  std::vector<Seed> out;
  auto add = [&](const std::string& name, const std::string& s) {
    out.push_back({"base64", name, B(s)});
  };
  add("three_bytes", "YWJj");
  add("one_byte", "YQ==");
  add("one_byte_unpadded", "YQ");
  add("one_byte_short_padding", "YQ=");
  add("two_bytes_one_pad", "YWI=");
  add("single_character", "Y");
  add("text_after_padding", "YQ==YQ==");
  add("padding_first", "=YQ==");
  add("extra_padding", "YWJj==");
  // Two characters carry 12 bits and a byte uses 8 of them; the 4 left over are not zero here.
  add("non_canonical_bits", "YR==");
  add("not_ascii", "Y\xc3\xa9Q==");
  add("outside_alphabet_only", "$$");
  add("empty", "");
  add("line_breaks", "YWJj\r\nZA==");
  add("spaces", "YW Jj");
  add("key_secret", "oKWrf3SlarqlzpavmD0yo3QfgoS9feu4tXi4x1r6gq6=");
  return out;
}

// Replaces a file that is already there but removes none, so the file of a renamed seed stays in
// the corpus and in the table.
void write(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void print_table(const fs::path& dir) {
  for (const auto& t : fk::fuzz::targets()) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / t.name)) files.push_back(e.path());
    // Directory order is unspecified; sorting keeps the table the same from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string outcome;
      try {
        outcome = t.check(read(f));
      } catch (const fk::fuzz::Finding& e) {
        // A finding becomes a line of the table, so the files after it are still run.
        outcome = std::string("FINDING: ") + e.what();
      }
      // Path and outcome are parted by a tab. printable() escapes tabs and line breaks inside the
      // outcome, so a file takes exactly one line.
      std::printf("%s/%s\t%s\n", t.name, f.filename().c_str(), fk::fuzz::printable(outcome).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--table") {
    print_table(argv[2]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: fk_fuzz_seeds DIR | --table DIR\n");
    return 3;
  }
  const fs::path dir = argv[1];
  std::vector<Seed> all;
  // The seeds are complete before the first file is written, so an exception while building them
  // leaves DIR untouched.
  for (auto part : {entry_seeds(), vault_seeds(), pin_seeds(), key_seeds(), path_seeds(),
                    settings_seeds(), base64_seeds()})
    all.insert(all.end(), part.begin(), part.end());
  for (const auto& s : all) write(dir / s.target / s.name, s.bytes);
  // Reads the files back from disk, so older files in these folders appear as well as the new
  // ones.
  print_table(dir);
  return 0;
}
