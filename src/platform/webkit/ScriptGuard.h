// What keeps a page's script from running for ever: before a script is compiled, a call of the
// context's step check is put into the condition of every `while`, `do ... while` and `for (;;)`
// loop and at the start of every function body (after its "use strict" prologue). The check
// counts the steps of the running script and throws once its time is up, so an endless loop or
// an endless chain of calls ends with an error the page can see, like any other exception.
//
// The rewrite works on tokens, not on a syntax tree: it finds loop headers and function bodies by
// their shape (`while (`, `for (`, `) {` after `function` or a method name) and keeps every other
// character as it was, so line numbers in errors stay those of the page. `for (x in y)` loops get
// no check: they end with their object's keys, and their bodies are checked like any other.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The name of the step check a guarded script calls (a global the context defines, which the
// page cannot overwrite or delete).
inline constexpr std::string_view kScriptStepCheck = "__tallow_step";

// The script with the step checks put in. Text that is not a script (unbalanced brackets, an
// unterminated string) comes back with the checks that could be placed; compiling it then
// reports the page's own syntax error.
std::string guardScript(std::string_view source);

}  // namespace platform
