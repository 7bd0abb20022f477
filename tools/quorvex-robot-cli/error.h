// Error values: a failure is returned beside the result, never thrown. An Error is either empty
// (success) or carries one line of text that travels unchanged to the printed line. Texts are built
// where the cause is known and wrapped once, at the layer that knows the context.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qrc {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  // True when this value carries a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

}  // namespace qrc
