// Finds a module's private variable by name through its symbol table, as a
// debugger does: the symbol's value in the file plus the module's load base.
#pragma once

#include <string>

// Address of `symbol` in the loaded module whose file is `module_path`, or
// null when the module is not loaded or its symbol table lacks the name.
void *module_symbol_address(const std::string &module_path, const std::string &symbol);
