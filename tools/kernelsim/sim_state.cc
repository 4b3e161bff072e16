/*
 * Stores the simulator's progress as a text file of "key value" lines and reads it back into a
 * SavedState. save_state writes each option, the next block number and the previous hash as
 * lowercase hex, replacing the file in one step. load_state splits the text into lines and each
 * line at its first space into a map, where a repeated key keeps its last value. It then parses
 * and checks each field, throwing std::runtime_error with a distinct message when the file is
 * missing.
 */
#include "sim_state.h"

#include <charconv>
#include <map>
#include <stdexcept>
#include <string>

#include "sim_files.h"

namespace kernelsim {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Each byte becomes two digits, high nibble first, so 0xA5 gives "a5".
std::string to_hex(const Bytes &bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Uppercase digits return -1, so only text written by to_hex reads back.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void bad_state(const std::string &why) {
  throw std::runtime_error(std::string("kernelsim: unusable state in ") + kStateFile + ": " + why);
}

Bytes from_hex(const std::string &text) {
  if (text.size() % 2 != 0) bad_state("odd hex length");
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) bad_state("bad hex digit");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// from_chars must consume the whole value, so "12x", an empty value or one out of range for T is
// reported as bad.
template <typename T>
T number(const std::map<std::string, std::string> &values, const std::string &key) {
  auto it = values.find(key);
  if (it == values.end()) bad_state("no " + key);
  T value{};
  const std::string &text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) bad_state("bad " + key);
  return value;
}

}  // namespace

void save_state(const SavedState &state) {
  std::string text;
  text += std::string(kStateBlockDirKey) + " " + state.options.block_dir + "\n";
  text += "seed " + std::to_string(state.options.seed) + "\n";
  text += "sign " + std::to_string(state.options.sign ? 1 : 0) + "\n";
  text += "unsealed " + std::to_string(state.options.unsealed_events) + "\n";
  text += "records " + std::string(name_of(state.options.records)) + "\n";
  text += "next_block " + std::to_string(state.next_block) + "\n";
  text += "prev_hash " + to_hex(state.prev_hash) + "\n";
  write_file_atomically(kStateFile, text, 0644);
}

SavedState load_state() {
  const std::optional<Bytes> bytes = read_file_if_exists(kStateFile);
  if (!bytes) throw std::runtime_error(std::string("kernelsim: no simulated boot (") + kStateFile + " missing)");
  std::map<std::string, std::string> values;
  const std::string text(bytes->begin(), bytes->end());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read; a blank line has no space and is rejected.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t space = line.find(' ');
    if (space == std::string::npos) bad_state("line without value");
    values[line.substr(0, space)] = line.substr(space + 1);
    pos = end + 1;
  }
  SavedState state;
  auto dir = values.find(kStateBlockDirKey);
  if (dir == values.end() || dir->second.empty()) bad_state("no block_dir");
  state.options.block_dir = dir->second;
  state.options.seed = number<uint64_t>(values, "seed");
  state.options.sign = number<int>(values, "sign") != 0;
  state.options.unsealed_events = number<uint32_t>(values, "unsealed");
  // A missing records key is looked up as an empty name instead of being reported as absent.
  const std::optional<RecordShape> shape = record_shape_named(values["records"]);
  if (!shape) bad_state("bad records");
  state.options.records = *shape;
  state.next_block = number<int32_t>(values, "next_block");
  // A missing prev_hash key yields an empty hash, which is accepted.
  state.prev_hash = from_hex(values["prev_hash"]);
  if (state.next_block < 1) bad_state("bad next_block");
  return state;
}

}  // namespace kernelsim
