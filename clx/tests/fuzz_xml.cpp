// Fuzz entry for the XML reader: the input is read as one file, first on its own, then
// merged under a fixed root; the tree is searched and written so every path is exercised.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "clx/xmlparse.h"

namespace {

// A read-only stream over a copy of the input (which the stream needs to be writable).
FILE* as_file(std::string& copy) {
    if (copy.empty()) return std::tmpfile();
    return fmemopen(copy.data(), copy.size(), "r");
}

// Maps every input byte to a token of the reader's syntax, so that even random bytes make
// inputs full of tags, attributes, comments and sections.
std::string tokenised(const uint8_t* data, size_t size) {
    static const char* const kTokens[] = {
        "<",    ">",       "/",    "=",    "\"",   " ",   "\n",        "a",   "b",     "<a>",
        "</a>", "<b x=1>", "</b>", "<c/>", "<!--", "-->", "<![CDATA[", "]]>", "<?x?>", "<!DOCTYPE t>",
        "text", "\r",      "</>",  "'",
    };
    constexpr size_t kCount = sizeof kTokens / sizeof kTokens[0];
    std::string out;
    for (size_t i = 0; i < size; ++i) out += kTokens[data[i] % kCount];
    return out;
}

void run_one(const uint8_t* data, size_t size) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* f = as_file(copy);
    if (!f) return;
    XML_Reader reader;
    XML_Datum* tree = reader.Parse(f, nullptr);
    if (tree) {
        XML_SearchSiblingsAndParents(tree, "name");
        XML_SearchSiblingsWildValue(tree, "type", "CP15x");
        FILE* sink = std::fopen("/dev/null", "w");
        if (sink) {
            XML_WriteTo(tree, sink, 0);
            std::fclose(sink);
        }
    }
    XML_Delete(tree);

    std::rewind(f);
    XML_Datum* root = XML_New();
    if (root) {
        reader.Parse(f, root);
        XML_Delete(root);
    }
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run_one(data, size);
    std::string t = tokenised(data, size);
    run_one(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    return 0;
}
