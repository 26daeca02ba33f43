// The shared library exports exactly its operations: the C-linkage entry
// points by their plain names and the two dense step-table operations under
// their decorated names. Everything else is hidden.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Lists the dynamic symbols that a shared library defines by running nm and keeping the last word
// of each output line. The test below compares that set with a fixed list, so both an extra and a
// missing export fail it. If the pipe cannot be opened, the set comes back empty.
std::set<std::string> exported_symbols(const std::string& library)
{
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "<address> <type> <name>"
        std::string text(line);
        // The line end must go first, or it would become part of the name.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const auto last_space = text.rfind(' ');
        if (last_space == std::string::npos)
            continue;
        const std::string name = text.substr(last_space + 1);
        // The toolchain's start-up code adds these two to a shared library; they are not
        // operations of its own.
        if (name == "_init" || name == "_fini")
            continue;
        names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(exports, exactly_the_operations_of_the_library)
{
    // In the two decorated names the number gives the length of the name that follows: 20 for
    // kst_xf2ds_initialize, 15 for kst_xf2ds_clear. Changing their parameter type changes these
    // strings too.
    const std::set<std::string> expected = {
        "kst_xfst_initialize",
        "kst_xfst_clear",
        "kst_xft_initialize",
        "kst_xft_clear",
        "kst_initialize_dfa_parser_context",
        "kst_clear_dfa_parser_context",
        "_Z20kst_xf2ds_initializeP10_xf_2dstep",
        "_Z15kst_xf2ds_clearP10_xf_2dstep",
        "kst_xfhs_initialize",
        "kst_xfhs_clear",
        "kst_xfpid_initialize",
        "kst_xfpid_clear",
        "kst_xfpid_reset",
        "kst_xf_get_class_index_",
        "kst_xfcpid_initialize",
        "kst_xfcpid_clear",
        "kst_xfe_initialize",
        "kst_xfe_clear",
        "kst_xf_validate_pid_descendants",
        "dump_pid_descendants",
        "kst_xfdbg_initialize",
        "kst_xfdbg_clear",
        "kst_set_debug_fields",
        "kst_xf_unparse_top_level_transformation",
        "kst_dbg_unparse_transformation",
    };
    const auto actual = exported_symbols(IR_XFMR_SHARED_LIBRARY);
    // Stops here on an empty listing, which would otherwise be reported as every operation
    // missing.
    ASSERT_FALSE(actual.empty()) << "could not list the symbols of " << IR_XFMR_SHARED_LIBRARY;
    EXPECT_EQ(actual, expected);
}

} // namespace
