/*
 * Recognizes a streamed generateContent chunk that carries only one text part, and pulls out that
 * text without building a JSON tree. ChunkScanner walks the bytes once with a single cursor over a
 * borrowed view. chunk() descends through candidates() and content() to the part's "text", and
 * uses skip_value() to check the optional fields it does not keep. Strings go through json_scan
 * for unescaping and validation. Any unknown key, repeated key, extra element, trailing data or
 * malformed token makes the whole read return false, and the caller then falls back to a full
 * parse.
 */
#include "provider_clients/google/chunk_reader.hpp"

#include "provider_clients/common/json_scan.hpp"

namespace provider_clients::google {

namespace {

// Deepest nesting skip_value accepts. The top-level object is depth 0, so a value under
// "usageMetadata" starts at depth 1 and may hold 31 more levels.
constexpr int kMaxChunkDepth = 32;

// A one-pass, non-backtracking reader. Each method advances position_ and returns false at the
// first byte it does not expect. A false result leaves position_ wherever the scan stopped.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view data) : data_(data) {}

  // `text` may already hold the part's text when a later check fails, so callers must ignore it
  // whenever the result is false.
  bool chunk(std::string& text) {
    skip_whitespace();
    if (!take('{')) return false;
    bool has_candidates = false;
    // Each known key owns one bit of `seen`. A key seen twice finds its bit already set and fails.
    // For example, two "modelVersion" keys both use bit 4.
    unsigned seen = 0;
    std::string key;
    if (!peek_is('}')) {
      do {
        if (!string(&key) || !take(':')) return false;
        unsigned bit = 0;
        bool ok = false;
        // An unknown key leaves ok false, so it rejects the chunk before its value is read.
        if (key == "candidates") {
          bit = 1;
          ok = candidates(text);
          has_candidates = true;
        } else if (key == "usageMetadata") {
          bit = 2;
          ok = skip_value(1);
        } else if (key == "modelVersion") {
          bit = 4;
          ok = skip_value(1);
        } else if (key == "responseId") {
          bit = 8;
          ok = skip_value(1);
        } else if (key == "createTime") {
          bit = 16;
          ok = skip_value(1);
        }
        if (!ok || (seen & bit) != 0) return false;
        seen |= bit;
      } while (take(','));
    }
    // An empty object "{}" gets past the key loop, but it has no candidates and is rejected here.
    if (!take('}') || !has_candidates) return false;
    skip_whitespace();
    // Only whitespace may follow the object. For example, "{...} x" is rejected.
    return position_ == data_.size();
  }

 private:
  bool candidates(std::string& text) {
    // The array must open with an object and close right after that object's "}". A second
    // candidate therefore fails at take(']').
    if (!take('[') || !take('{')) return false;
    bool has_content = false;
    unsigned seen = 0;
    std::string key;
    do {
      if (!string(&key) || !take(':')) return false;
      unsigned bit = 0;
      bool ok = false;
      if (key == "content") {
        bit = 1;
        ok = content(text);
        has_content = true;
      } else if (key == "index") {
        bit = 2;
        // Depth 3 matches the nesting of "index" inside the chunk object, the candidates array and
        // the candidate object.
        ok = skip_value(3);
      }
      if (!ok || (seen & bit) != 0) return false;
      seen |= bit;
    } while (take(','));
    return take('}') && take(']') && has_content;
  }

  bool content(std::string& text) {
    if (!take('{')) return false;
    bool has_parts = false;
    unsigned seen = 0;
    std::string key;
    do {
      if (!string(&key) || !take(':')) return false;
      unsigned bit = 0;
      bool ok = false;
      if (key == "parts") {
        bit = 1;
        // One part holding only its text.
        ok = take('[') && take('{') && string(&key) && key == "text" && take(':') && string(&text) && take('}') &&
             take(']');
        has_parts = true;
      } else if (key == "role") {
        bit = 2;
        ok = skip_value(4);
      }
      if (!ok || (seen & bit) != 0) return false;
      seen |= bit;
    } while (take(','));
    return take('}') && has_parts;
  }

  // Validates one JSON value without keeping it. Each nested container adds one to depth, which
  // bounds recursion on hostile input.
  bool skip_value(int depth) {
    if (depth > kMaxChunkDepth) return false;
    skip_whitespace();
    if (position_ >= data_.size()) return false;
    const char c = data_[position_];
    // A null target makes string() validate and skip the string without copying it.
    if (c == '"') return string(nullptr);
    if (c == '{') {
      ++position_;
      if (take('}')) return true;
      do {
        if (!string(nullptr) || !take(':') || !skip_value(depth + 1)) return false;
      } while (take(','));
      return take('}');
    }
    if (c == '[') {
      ++position_;
      if (take(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (take(','));
      return take(']');
    }
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }

  bool word(std::string_view literal) {
    // substr clamps at the end of data_, so a truncated literal such as "tru" compares unequal and
    // fails.
    if (data_.substr(position_, literal.size()) != literal) return false;
    position_ += literal.size();
    return true;
  }

  bool digits() {
    const std::size_t start = position_;
    while (position_ < data_.size() && data_[position_] >= '0' && data_[position_] <= '9') ++position_;
    return position_ > start;
  }

  // Follows JSON number syntax: an optional minus, then a single "0" or a run of digits, then an
  // optional fraction and exponent. For "01" it stops after the "0" and returns true, and the
  // caller's next take(',') or take('}') then fails on the "1".
  bool number() {
    if (position_ < data_.size() && data_[position_] == '-') ++position_;
    if (position_ >= data_.size()) return false;
    if (data_[position_] == '0') {
      ++position_;
    } else if (!digits()) {
      return false;
    }
    if (position_ < data_.size() && data_[position_] == '.') {
      ++position_;
      if (!digits()) return false;
    }
    if (position_ < data_.size() && (data_[position_] == 'e' || data_[position_] == 'E')) {
      ++position_;
      if (position_ < data_.size() && (data_[position_] == '+' || data_[position_] == '-')) ++position_;
      if (!digits()) return false;
    }
    return true;
  }

  // A string; its unescaped value goes to `out` when given. The strict reader's own step
  // decides what a string may hold.
  bool string(std::string* out) {
    skip_whitespace();
    if (!take_raw('"')) return false;
    if (out != nullptr) out->clear();
    const char* const begin = data_.data();
    // string_end gets the bytes after the opening quote. It returns the position past the closing
    // quote, or null for a malformed or unterminated string.
    const char* const after = json_scan::string_end(begin + position_, begin + data_.size(), out);
    if (after == nullptr) return false;
    position_ = static_cast<std::size_t>(after - begin);
    return true;
  }

  void skip_whitespace() {
    const char* const begin = data_.data();
    // Moves position_ past whitespace, using the same whitespace rule as the shared scanner.
    position_ = static_cast<std::size_t>(json_scan::skip_whitespace(begin + position_, begin + data_.size()) - begin);
  }
  bool peek_is(char c) {
    skip_whitespace();
    return position_ < data_.size() && data_[position_] == c;
  }
  bool take(char c) {
    skip_whitespace();
    return take_raw(c);
  }
  bool take_raw(char c) {
    if (position_ >= data_.size() || data_[position_] != c) return false;
    ++position_;
    return true;
  }

  // A view only: the scanned bytes must outlive the scanner, which read_text_chunk guarantees by
  // keeping it local.
  std::string_view data_;
  std::size_t position_ = 0;
};

}  // namespace

// Builds a fresh scanner for each call, so no cursor state carries over between chunks.
bool read_text_chunk(std::string_view data, std::string& text) {
  ChunkScanner scanner(data);
  return scanner.chunk(text);
}

}  // namespace provider_clients::google
