// XML reader for the description files of the module server: elements, attributes,
// text, comments and CDATA sections; declarations, document types and processing
// instructions are skipped; no entity decoding and no validation. Also sibling searches
// over the tree and a writer.
//
// A reader (XML_Reader) keeps its buffers and what its last parse said: it reads one file at a
// time, and readers of their own read at the same time.
#ifndef CLX_XMLPARSE_H
#define CLX_XMLPARSE_H

#include <cstdio>
#include <memory>

// One element or attribute. Attributes are nodes with parent = their element and no
// children or attributes. Lists stay in document order.
struct XML_Datum {
    XML_Datum* parent;
    XML_Datum* next;
    char* tag;
    char* value;
    XML_Datum* children;
    XML_Datum* attributes;
    // The line of its file where a parsed element starts (its '<'), 1 for the first; 0 for a node
    // made otherwise (and for attributes). Messages about a description name the place by it.
    unsigned line;
};

// Elements nested deeper than this make the file an error.
enum { XML_MaxDepth = 256 };

typedef int (*XML_EnumProc)(void* context, XML_Datum* node, const char* tag, const char* value);

XML_Datum* XML_New();  // tag "xml"
// Frees the node, every later sibling, and all their children and attributes (no
// recursion, any depth). Unlink a node first to free it alone.
void XML_Delete(XML_Datum* node);
void XML_AddValue(XML_Datum* node, const char* text);
XML_Datum* XML_AddMember(XML_Datum* element, const char* tag);
XML_Datum* XML_AddAttribute(XML_Datum* element, const char* name, const char* value);

struct XML_ReaderState;

class XML_Reader {
public:
    XML_Reader();
    ~XML_Reader();
    XML_Reader(const XML_Reader&) = delete;
    XML_Reader& operator=(const XML_Reader&) = delete;

    // Reads the file to its end. Without a root the file's first top-level element is
    // returned (parentless, with any later top-level elements as its siblings); with a root,
    // a top-level element with the root's tag merges into it, others become its children,
    // and the root is returned. Null on error, with Error() the message ("" when the file
    // could not be read); a given root keeps what was added before the error.
    XML_Datum* Parse(FILE* file, XML_Datum* root);
    // The message of the last parse that failed; valid until the next parse.
    const char* Error() const;
    // After a parse that succeeded: "" when every element was closed, else a message naming the
    // innermost element the text ended inside (the parse itself ends quietly there).
    const char* Truncation() const;

private:
    std::unique_ptr<XML_ReaderState> state_;
};

// Writes the node and its children as indented text (not its later siblings).
void XML_WriteTo(XML_Datum* node, FILE* out, int indent);

// Searches along the sibling chain from node (itself included). Tags and values are equal
// when both are the same pointer, or both present and equal up to a CR or LF.
XML_Datum* XML_SearchSiblings(XML_Datum* node, const char* tag);
XML_Datum* XML_CISearchSiblings(XML_Datum* node, const char* tag);
XML_Datum* XML_SearchSiblingsAndParents(XML_Datum* node, const char* tag);
XML_Datum* XML_CISearchSiblingsAndParents(XML_Datum* node, const char* tag);
XML_Datum* XML_SearchSiblingsValue(XML_Datum* node, const char* tag, const char* value);
XML_Datum* XML_CISearchSiblingsValue(XML_Datum* node, const char* tag, const char* value);
XML_Datum* XML_SearchSiblingsWildValue(XML_Datum* node, const char* tag, const char* text);
const char* XML_LookupTag(XML_Datum* node, const char* tag);
const char* XML_CILookupTag(XML_Datum* node, const char* tag);
int XML_EnumerateSiblings(XML_Datum* node, XML_EnumProc proc, void* context);

#endif
