#include "provider_clients/google/chunk_reader.hpp"

#include <cstdint>

#include "provider_clients/common/utf8_scan.hpp"
#include "pystyle/unicode_tables.hpp"

namespace provider_clients::google {

namespace {

constexpr int kMaxChunkDepth = 32;

class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view data) : data_(data) {}

  bool chunk(std::string& text) {
    skip_whitespace();
    if (!take('{')) return false;
    bool has_candidates = false;
    unsigned seen = 0;
    std::string key;
    if (!peek_is('}')) {
      do {
        if (!string(&key) || !take(':')) return false;
        unsigned bit = 0;
        bool ok = false;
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
    if (!take('}') || !has_candidates) return false;
    skip_whitespace();
    return position_ == data_.size();
  }

 private:
  bool candidates(std::string& text) {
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

  bool skip_value(int depth) {
    if (depth > kMaxChunkDepth) return false;
    skip_whitespace();
    if (position_ >= data_.size()) return false;
    const char c = data_[position_];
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
    if (data_.substr(position_, literal.size()) != literal) return false;
    position_ += literal.size();
    return true;
  }

  bool digits() {
    const std::size_t start = position_;
    while (position_ < data_.size() && data_[position_] >= '0' && data_[position_] <= '9') ++position_;
    return position_ > start;
  }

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

  bool hex4(std::uint32_t& value) {
    if (position_ + 4 > data_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(data_[position_++]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // One well-formed UTF-8 sequence starting at `position_` (its first byte at least 0x80).
  bool utf8_sequence() {
    const char* const start = data_.data() + position_;
    const char* const sequence_end = utf8_sequence_end(start, data_.data() + data_.size());
    if (sequence_end == nullptr) return false;
    position_ += static_cast<std::size_t>(sequence_end - start);
    return true;
  }

  // A string; its unescaped value goes to `out` when given.
  bool string(std::string* out) {
    skip_whitespace();
    if (!take_raw('"')) return false;
    if (out != nullptr) out->clear();
    while (position_ < data_.size()) {
      const std::size_t start = position_;
      while (position_ < data_.size()) {
        const unsigned char c = static_cast<unsigned char>(data_[position_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++position_;
      }
      if (out != nullptr) out->append(data_.substr(start, position_ - start));
      if (position_ >= data_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(data_[position_]);
      if (c == '"') {
        ++position_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t sequence = position_;
        if (!utf8_sequence()) return false;
        if (out != nullptr) out->append(data_.substr(sequence, position_ - sequence));
        continue;
      }
      // An escape.
      ++position_;
      if (position_ >= data_.size()) return false;
      const char escape = data_[position_++];
      char plain = 0;
      switch (escape) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take_raw('\\') || !take_raw('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
          }
          if (out != nullptr) pystyle::detail::append_utf8(*out, static_cast<char32_t>(code));
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
    return false;
  }

  void skip_whitespace() {
    while (position_ < data_.size()) {
      const char c = data_[position_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++position_;
    }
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

  std::string_view data_;
  std::size_t position_ = 0;
};

}  // namespace

bool read_text_chunk(std::string_view data, std::string& text) {
  ChunkScanner scanner(data);
  return scanner.chunk(text);
}

}  // namespace provider_clients::google
