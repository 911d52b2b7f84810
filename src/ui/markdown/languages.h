// The language families the highlighter knows (package-internal).
#pragma once

#include <initializer_list>
#include <string_view>

namespace skarnolith::ui::markdown {

enum class Family { CLike, Python, Shell, Json, Yaml, Go, Rust, JavaScript, Diff, Markup, Sql };

struct LanguageSpec {
  markdown::Family Family;
  std::initializer_list<std::string_view> Names = {};  // fence names, lower case
  std::initializer_list<std::string_view> LineComments = {};
  std::string_view BlockOpen = {}, BlockClose = {};      // block comment, empty when none
  std::string_view Quotes = {};                     // string quote characters
  bool TripleQuotes = false;                     // """ and ''' strings over several lines (Python)
  bool MultilineBacktick = false;                // `...` strings over several lines (JavaScript, Go raw strings)
  bool Preprocessor = false;                     // a line starting with '#' (C family)
  bool Decorators = false;                       // @name
  bool Variables = false;                        // $name and ${...} (shell)
  std::initializer_list<std::string_view> Keywords = {};
  std::initializer_list<std::string_view> Reserved = {};    // declaration words (class, def, func, fn, struct, ...)
  std::initializer_list<std::string_view> Namespaces = {};  // import, package, use, namespace, ...
  std::initializer_list<std::string_view> Types = {};
  std::initializer_list<std::string_view> Constants = {};
  std::initializer_list<std::string_view> Builtins = {};
};

// Every family, once.
const LanguageSpec* Languages(size_t& count);

}  // namespace skarnolith::ui::markdown
