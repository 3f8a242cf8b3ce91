/*
 * Turns a module path and a symbol name into a live address by joining two sources: the dynamic
 * loader's list of loaded objects gives the load base, and the ELF file on disk gives the symbol's
 * value. The two are tied together by resolved path, so a relative path or a symlink still
 * matches. The file is read only once the module was found loaded.
 */
#include "module_symbol.h"

#include <elf.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{

bool read_file(const std::string &path, std::vector<char> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Value of the named symbol in the file's .symtab, or 0.
ElfW(Addr) symtab_value(const std::vector<char> &file, const std::string &name)
{
    if (file.size() < sizeof(ElfW(Ehdr)))
        return 0;
    const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(file.data());
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(file.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB)
            continue;
        // A symbol table's sh_link is the index of the section holding its names, and st_name is
        // an offset into that section.
        const char *names = file.data() + sections[sections[i].sh_link].sh_offset;
        const auto *symbols =
            reinterpret_cast<const ElfW(Sym) *>(file.data() + sections[i].sh_offset);
        size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
        for (size_t s = 0; s < count; ++s) {
            if (name == names + symbols[s].st_name)
                return symbols[s].st_value;
        }
    }
    return 0;
}

struct BaseSearch {
    std::string real_path;
    ElfW(Addr) base = 0;
    bool found = false;
};

int match_module(struct dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<BaseSearch *>(data);
    char resolved[PATH_MAX];
    // The main program is listed with an empty name, which realpath refuses, so it is passed over.
    if (info->dlpi_name == nullptr || realpath(info->dlpi_name, resolved) == nullptr)
        return 0;
    if (search->real_path != resolved)
        return 0;
    search->base = info->dlpi_addr;
    search->found = true;
    // A nonzero return ends the walk of dl_iterate_phdr.
    return 1;
}

} // namespace

void *module_symbol_address(const std::string &module_path, const std::string &symbol)
{
    char resolved[PATH_MAX];
    if (realpath(module_path.c_str(), resolved) == nullptr)
        return nullptr;
    BaseSearch search;
    search.real_path = resolved;
    dl_iterate_phdr(match_module, &search);
    std::vector<char> file;
    if (!search.found || !read_file(search.real_path, &file))
        return nullptr;
    ElfW(Addr) value = symtab_value(file, symbol);
    // A base of 0x7f0000000000 and a value of 0x4010 give 0x7f0000004010.
    return value == 0 ? nullptr : reinterpret_cast<void *>(search.base + value);
}
