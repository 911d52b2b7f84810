// The language families the highlighter knows (package-internal).
#pragma once

#include <initializer_list>
#include <string_view>

namespace skarnolith::ui::markdown {

enum class Family { CLike, Python, Shell, Json, Yaml, Go, Rust, JavaScript, Diff, Markup, Sql };

struct LanguageSpec {
  Family family;
  std::initializer_list<std::string_view> names = {};  // fence names, lower case
  std::initializer_list<std::string_view> lineComments = {};
  std::string_view blockOpen = {}, blockClose = {};      // block comment, empty when none
  std::string_view quotes = {};                     // string quote characters
  bool tripleQuotes = false;                     // """ and ''' strings over several lines (Python)
  bool multilineBacktick = false;                // `...` strings over several lines (JavaScript, Go raw strings)
  bool preprocessor = false;                     // a line starting with '#' (C family)
  bool decorators = false;                       // @name
  bool variables = false;                        // $name and ${...} (shell)
  std::initializer_list<std::string_view> keywords = {};
  std::initializer_list<std::string_view> reserved = {};    // declaration words (class, def, func, fn, struct, ...)
  std::initializer_list<std::string_view> namespaces = {};  // import, package, use, namespace, ...
  std::initializer_list<std::string_view> types = {};
  std::initializer_list<std::string_view> constants = {};
  std::initializer_list<std::string_view> builtins = {};
};

// Every family, once.
const LanguageSpec* Languages(size_t& count);

}  // namespace skarnolith::ui::markdown
