/*
 * Copies the library's exported variables into one flat byte buffer and later writes them back.
 * The buffer holds neither names nor offsets, so the constructor and restore() must walk the same
 * table in the same order and skip the same entries.
 */
#include "globals_snapshot.h"

#include <cstring>

#include "vetrel/vetrel.h"

namespace vetrel::test {

namespace {

struct Variable {
    const char *name;
    void *address;
    std::size_t size;
};

bool owned_by_the_library(const Variable &variable)
{
    return variable.address == &errorcode || variable.address == &reshostname ||
           variable.address == &resurl;
}

// Built from the public headers by cmake/exported_names.py, so a variable added there is covered
// without a change here.
const std::vector<Variable> &exported_variables()
{
    // Here sizeof applies to the variable itself, so an array counts with all its bytes and a
    // pointer only with its own.
    static const std::vector<Variable> variables = {
#define VETREL_EXPORTED_VARIABLE(name) {#name, static_cast<void *>(&(name)), sizeof(name)},
#include "exported_variables.inc"
#undef VETREL_EXPORTED_VARIABLE
    };
    return variables;
}

}  // namespace

GlobalsSnapshot::GlobalsSnapshot()
{
    for (const Variable &variable : exported_variables()) {
        if (owned_by_the_library(variable))
            continue;
        const auto *bytes = static_cast<const unsigned char *>(variable.address);
        saved_.insert(saved_.end(), bytes, bytes + variable.size);
    }
}

void GlobalsSnapshot::restore() const
{
    const unsigned char *from = saved_.data();
    for (const Variable &variable : exported_variables()) {
        if (owned_by_the_library(variable))
            continue;
        std::memcpy(variable.address, from, variable.size);
        // With saved sizes 4 and 8, the second value is read from offset 4. Skipped variables must
        // not advance from, because nothing was saved for them.
        from += variable.size;
    }
}

std::vector<GlobalsSnapshot::Covered> GlobalsSnapshot::covered()
{
    std::vector<Covered> list;
    for (const Variable &variable : exported_variables())
        list.push_back({variable.name, variable.size, !owned_by_the_library(variable)});
    return list;
}

}  // namespace vetrel::test
