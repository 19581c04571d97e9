// Every call can fail in the sweep: each function the command imports from
// its libraries, as its dynamic symbol table lists them, is one the fault
// library stands in for, or one named here as unable to fail for the
// arguments the command gives it. A new call the command makes fails this
// test until the fault library wraps it (tests/fault.cpp), or it is named
// here with the reason; the sweep then breaks a promise until it knows the
// call's errors (situations.cpp).

#include "sweep.h"

#include <cstring>
#include <elf.h>
#include <set>
#include <string>

namespace cli
{
namespace sweep
{
namespace
{

// The functions that cannot fail as the command calls them.
const struct {
    const char *name, *why;
} cannot_fail[] = {
    {"__errno_location", "a thread's own errno"},
    {"__libc_start_main", "the program's start"},
    {"__stack_chk_fail", "ends a process whose stack was overrun"},
    {"__libc_current_sigrtmin", "a number"},
    {"__libc_current_sigrtmax", "a number"},
    {"__snprintf_chk", "a number formatted into room that holds it"},
    {"geteuid", "always succeeds"},
    {"getpid", "always succeeds"},
    {"memcmp", "no failure"},
    {"memcpy", "no failure"},
    {"strlen", "no failure"},
    {"strcmp", "no failure"},
    {"free", "no failure"},
    {"raise", "fails only for a signal that does not exist"},
    {"signal", "fails only for a signal that cannot be caught"},
    {"sigfillset", "fails only for no set"},
};

// The functions an ELF file's dynamic symbol table lists: those it
// defines, or those it takes from others; weak references left out.
std::set<std::string>
dynamic_functions(const std::string &path, bool defined)
{
    std::set<std::string> names;
    const std::string bytes = slurp(path);
    if (bytes.size() < sizeof(Elf64_Ehdr) ||
        bytes.compare(0, SELFMAG, ELFMAG) != 0 || bytes[EI_CLASS] != ELFCLASS64)
        return names;
    Elf64_Ehdr eh;
    memcpy(&eh, bytes.data(), sizeof eh);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > bytes.size())
        return names;
    memcpy(sections.data(), bytes.data() + eh.e_shoff,
           eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &sh : sections) {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size())
            continue;
        const Elf64_Shdr &strs = sections[sh.sh_link];
        for (size_t off = sh.sh_offset;
             off + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size &&
             off + sizeof(Elf64_Sym) <= bytes.size();
             off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, bytes.data() + off, sizeof sym);
            const int type = ELF64_ST_TYPE(sym.st_info);
            const bool undefined = sym.st_shndx == SHN_UNDEF;
            if (sym.st_name == 0 ||
                strs.sh_offset + sym.st_name >= bytes.size() ||
                ELF64_ST_BIND(sym.st_info) == STB_WEAK ||
                undefined == defined ||
                (type != STT_FUNC && !(undefined && type == STT_NOTYPE)))
                continue;
            names.insert(bytes.c_str() + strs.sh_offset + sym.st_name);
        }
    }
    return names;
}

TEST(Sweep, every_call_the_command_imports_can_fail)
{
    if (fault_lib().empty() || sanitized())
        GTEST_SKIP() << "the fault library stands between a native Linux "
                        "command and its C library only";
    const std::set<std::string> imported = dynamic_functions(binary(), false);
    const std::set<std::string> wrapped = dynamic_functions(fault_lib(), true);
    ASSERT_FALSE(imported.empty()) << binary();
    ASSERT_FALSE(wrapped.empty()) << fault_lib();
    for (const std::string &name : imported) {
        bool known = wrapped.count(name) != 0;
        for (const auto &c : cannot_fail)
            known = known || name == c.name;
        EXPECT_TRUE(known) << name
                           << ": the command calls it, and the fault library "
                              "cannot make it fail";
    }
}

} // namespace
} // namespace sweep
} // namespace cli
