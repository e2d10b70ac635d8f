// XML reader: a small recursive-descent reader over a whole-file buffer. Every read of
// the buffer is checked against its end; nesting is bounded by XML_MaxDepth.
#include "clx/xmlparse.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "clx/stringx.h"

namespace {

constexpr size_t kReadPiece = 8096;
constexpr size_t kStretchStep = 2048;
constexpr size_t kMaxName = 2047;
constexpr size_t kNoLimit = static_cast<size_t>(-1);

struct EntireFile {
    char* start;
    char* cur;
    char* end;
    XML_ReaderState* r;  // the reader's buffers and messages
    // The lines counted so far: line `line` holds `counted` (the cursor only moves on, so each
    // character is counted once).
    const char* counted;
    unsigned line;
};

// The line the cursor stands on, 1 for the first.
unsigned line_at_cursor(EntireFile* f) {
    if (f->counted == nullptr) {
        f->counted = f->start;
        f->line = 1;
    }
    for (; f->counted < f->cur; ++f->counted)
        if (*f->counted == '\n') ++f->line;
    return f->line;
}

// A growable text buffer, emptied at every use; its text stays valid until the next use. A
// failed allocation sets the reader's out-of-memory flag.
struct StretchyString {
    size_t free;
    size_t pos;
    char* start;
    bool* outOfMemory;
};

}  // namespace

// What a reader keeps: its buffers during a parse, and what the last parse said.
struct XML_ReaderState {
    bool outOfMemory = false;
    StretchyString untilBuf{0, 0, nullptr, &outOfMemory};  // readuntil
    StretchyString wordBuf{0, 0, nullptr, &outOfMemory};   // readword with one stop character (attribute names)
    StretchyString word2Buf{0, 0, nullptr, &outOfMemory};  // readword with two stop characters (element names, values)
    char error[2048] = {};
    // The elements opened and not yet closed during a parse, innermost last; what is left of it
    // when the text ends tells that the file was cut short.
    std::vector<std::string> open;
    char truncation[256] = {};
};

namespace {

char* dup_text(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* d = static_cast<char*>(std::malloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}

void ss_clear(StretchyString* s) {
    if (!s->start) {
        s->start = static_cast<char*>(std::malloc(kStretchStep));
        if (!s->start) {
            *s->outOfMemory = true;
            return;
        }
        s->free = kStretchStep;
    }
    s->free += s->pos;
    s->pos = 0;
    s->start[0] = '\0';
}

// Gives the buffer back; the next use allocates again. The reader's buffers live for one parse,
// so a library that reads descriptions and is later unloaded leaves nothing behind.
void ss_release(StretchyString* s) {
    std::free(s->start);
    *s = StretchyString{0, 0, nullptr, s->outOfMemory};
}

void ss_add(StretchyString* s, char c) {
    if (!s->start) return;
    if (s->free <= 1) {
        char* n = static_cast<char*>(std::realloc(s->start, s->pos + s->free + kStretchStep));
        if (!n) {
            *s->outOfMemory = true;
            return;
        }
        s->start = n;
        s->free += kStretchStep;
    }
    s->start[s->pos++] = c;
    s->start[s->pos] = '\0';
    --s->free;
}

const char* ss_text(const StretchyString* s) { return s->start ? s->start : ""; }

bool read_entire_file(FILE* fp, EntireFile* f) {
    size_t len = 0;
    char* buf = static_cast<char*>(std::malloc(kReadPiece));
    if (!buf) return false;
    for (;;) {
        size_t n = std::fread(buf + len, 1, kReadPiece, fp);
        if (n == 0) {
            if (std::ferror(fp)) {
                std::free(buf);
                return false;
            }
            break;
        }
        len += n;
        char* grown = static_cast<char*>(std::realloc(buf, len + kReadPiece));
        if (!grown) {
            std::free(buf);
            return false;
        }
        buf = grown;
    }
    // Trim the spare room so that the buffer ends where the data ends.
    if (char* exact = static_cast<char*>(std::realloc(buf, len ? len : 1))) buf = exact;
    f->start = buf;
    f->cur = buf;
    f->end = buf + len;
    return true;
}

// --- character level; none of these reads at or past the end ---

inline bool at_end(const EntireFile* f) { return f->cur >= f->end; }

bool skip_wspace(EntireFile* f) {
    while (f->cur < f->end && std::isspace(static_cast<unsigned char>(*f->cur))) ++f->cur;
    return f->cur < f->end;
}

// The character at the cursor, advancing; '\0' (and no move) at the end.
char onechar(EntireFile* f) { return f->cur < f->end ? *f->cur++ : '\0'; }

// The character k - 1 places after the cursor; '\0' beyond the end.
char lookahead(const EntireFile* f, size_t k) {
    return static_cast<size_t>(f->end - f->cur) >= k ? f->cur[k - 1] : '\0';
}

// Whether text stands k - 1 places after the cursor.
bool lookaheadcmp(const EntireFile* f, size_t k, const char* text) {
    size_t n = std::strlen(text);
    size_t avail = static_cast<size_t>(f->end - f->cur);
    return avail >= k - 1 + n && std::memcmp(f->cur + k - 1, text, n) == 0;
}

// Advances until marker stands at the cursor (appending the passed characters to buf when
// given), then steps over it; without the marker the cursor stops at the end.
void skip_until(EntireFile* f, const char* marker, StretchyString* buf) {
    while (f->cur < f->end) {
        if (lookaheadcmp(f, 1, marker)) {
            f->cur += std::strlen(marker);
            return;
        }
        if (buf) ss_add(buf, *f->cur);
        ++f->cur;
    }
}

// A word: a double-quoted text (quotes dropped; the end of the file also ends it), or the
// characters up to a stop character, white space or the end. At most `limit` characters
// are kept.
const char* readword(EntireFile* f, StretchyString* s, char stop1, char stop2, size_t limit) {
    skip_wspace(f);
    ss_clear(s);
    size_t n = 0;
    if (f->cur < f->end && *f->cur == '"') {
        ++f->cur;
        while (f->cur < f->end && *f->cur != '"') {
            if (n++ < limit) ss_add(s, *f->cur);
            ++f->cur;
        }
        if (f->cur < f->end) ++f->cur;
    } else {
        while (f->cur < f->end && *f->cur != stop1 && *f->cur != stop2 &&
               !std::isspace(static_cast<unsigned char>(*f->cur))) {
            if (n++ < limit) ss_add(s, *f->cur);
            ++f->cur;
        }
    }
    return ss_text(s);
}

// Text up to the stop character (left unread): leading white space dropped, comments
// skipped, CDATA sections taken unchanged.
const char* readuntil(EntireFile* f, char stop) {
    StretchyString* s = &f->r->untilBuf;
    ss_clear(s);
    if (!skip_wspace(f)) return ss_text(s);
    while (f->cur < f->end) {
        if (*f->cur == '<' && lookaheadcmp(f, 2, "!--")) {
            f->cur += 4;
            skip_until(f, "-->", nullptr);
        } else if (*f->cur == '<' && lookaheadcmp(f, 2, "![CDATA[")) {
            f->cur += 9;
            skip_until(f, "]]>", s);
        } else if (*f->cur == stop) {
            break;
        } else {
            ss_add(s, *f->cur++);
        }
    }
    return ss_text(s);
}

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
int die(const EntireFile* f, const char* format, ...) {
    // The message is cut so that the position always fits behind it.
    char message[sizeof f->r->error - 48];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    std::snprintf(f->r->error, sizeof f->r->error, " %s at character %ld\n", message,
                  static_cast<long>(f->cur - f->start));
    return 1;
}

int die_out_of_memory(const EntireFile* f) { return die(f, "Out of memory"); }

bool set_value(XML_Datum* node, const char* text) {
    char* v = dup_text(text);
    if (!v) return false;
    std::free(node->value);
    node->value = v;
    return true;
}

XML_Datum* new_node(XML_Datum* parent, const char* tag, const char* value) {
    XML_Datum* n = static_cast<XML_Datum*>(std::calloc(1, sizeof(XML_Datum)));
    if (!n) return nullptr;
    n->parent = parent;
    n->tag = tag ? dup_text(tag) : nullptr;
    n->value = value ? dup_text(value) : nullptr;
    if ((tag && !n->tag) || (value && !n->value)) {
        std::free(n->tag);
        std::free(n->value);
        std::free(n);
        return nullptr;
    }
    return n;
}

// Appends n to the list at *head. *tail caches the last node (null: not known yet).
void append(XML_Datum** head, XML_Datum** tail, XML_Datum* n) {
    XML_Datum* last = tail ? *tail : nullptr;
    if (!last && *head) {
        last = *head;
        while (last->next) last = last->next;
    }
    if (last)
        last->next = n;
    else
        *head = n;
    if (tail) *tail = n;
}

// Comments, declarations and processing instructions after '<' are skipped whole; true when
// one was.
bool skip_markup(EntireFile* f) {
    if (lookaheadcmp(f, 1, "!--")) {
        f->cur += 3;
        skip_until(f, "-->", nullptr);
        return true;
    }
    if (lookahead(f, 1) == '!' || lookahead(f, 1) == '?') {
        skip_until(f, ">", nullptr);
        return true;
    }
    return false;
}

// The rest of an empty element, at the '/' of "/>".
int read_empty_end(EntireFile* f) {
    onechar(f);
    if (at_end(f)) return 0;
    char c = onechar(f);
    if (c == '>') {
        if (!f->r->open.empty()) f->r->open.pop_back();
        return 0;
    }
    return die(f, "Expected /> but got /%c", c);
}

// Reads the attributes of elem up to the '>' that opens its content. *done is set when the
// element ends there instead (with "/>", an error or the end of the text); the result is then
// that of the whole element.
int read_attributes(EntireFile* f, XML_Datum* elem, bool* done) {
    *done = true;
    if (lookahead(f, 1) == '/') return read_empty_end(f);
    if (!skip_wspace(f)) return 0;
    XML_Datum* attrTail = nullptr;
    for (;;) {
        char c = lookahead(f, 1);
        if (c == '>') {
            onechar(f);
            *done = false;
            return 0;
        }
        if (c == '/') return read_empty_end(f);
        const char* attrName = readword(f, &f->r->wordBuf, '=', '=', kMaxName);
        if (!skip_wspace(f)) return 0;
        c = onechar(f);
        if (c != '=') return die(f, "Missing '=' in tag=value with tag \"%s\"", attrName);
        const char* attrValue = readword(f, &f->r->word2Buf, '/', '>', kNoLimit);
        if (f->r->outOfMemory) return die_out_of_memory(f);
        XML_Datum* a = new_node(elem, attrName, attrValue);
        if (!a) return die_out_of_memory(f);
        append(&elem->attributes, &attrTail, a);
        if (!skip_wspace(f)) return 0;
    }
}

int readtag(EntireFile* f, XML_Datum* node, XML_Datum** nodeTail, int merge, int depth);

// Reads the content of elem (text and child elements) and its end tag.
int read_content(EntireFile* f, XML_Datum* elem, XML_Datum** elemTail, int depth) {
    for (;;) {
        if (!skip_wspace(f)) return 0;
        if (lookahead(f, 1) != '<' || lookaheadcmp(f, 1, "<![CDATA[")) {
            const char* text = readuntil(f, '<');
            if (f->r->outOfMemory || !set_value(elem, text)) return die_out_of_memory(f);
            continue;
        }
        if (lookahead(f, 2) == '/') break;
        int err = readtag(f, elem, elemTail, 0, depth + 1);
        if (err) return err;
    }

    f->cur += 2;  // "</"
    const char* endName = readuntil(f, '>');
    if (f->r->outOfMemory) return die_out_of_memory(f);
    if (onechar(f) == '>' && !f->r->open.empty()) f->r->open.pop_back();
    if (*endName && EOLStrCmp(elem->tag, endName) != 0)
        return die(f, "Expected </%s> but got </%s>", elem->tag, endName);
    return 0;
}

int readtag(EntireFile* f, XML_Datum* node, XML_Datum** nodeTail, int merge, int depth) {
    if (!skip_wspace(f)) return 0;
    const unsigned line = line_at_cursor(f);
    char c = onechar(f);
    if (c != '<') return die(f, "Expected '<' but got '%c'", c);
    if (skip_markup(f)) return 0;
    if (depth > XML_MaxDepth) return die(f, "Elements nested deeper than %d levels", static_cast<int>(XML_MaxDepth));

    const char* name = readword(f, &f->r->word2Buf, '>', '/', kMaxName);
    if (f->r->outOfMemory) return die_out_of_memory(f);
    XML_Datum* elem;
    XML_Datum* childTail = nullptr;
    XML_Datum** elemTail = &childTail;
    if (merge && node->tag && std::strcmp(name, node->tag) == 0) {
        elem = node;
        elemTail = nodeTail;
    } else {
        elem = new_node(node, name, nullptr);
        if (!elem) return die_out_of_memory(f);
        elem->line = line;
        append(&node->children, nodeTail, elem);
    }

    f->r->open.emplace_back(elem->tag != nullptr ? elem->tag : "");
    bool done = false;
    int err = read_attributes(f, elem, &done);
    if (done) return err;
    return read_content(f, elem, elemTail, depth);
}

bool equal(const char* a, const char* b, bool ci) {
    if (a == b) return true;
    if (!a || !b) return false;
    return (ci ? EOLCIStrCmp(a, b) : EOLStrCmp(a, b)) == 0;
}

XML_Datum* search(XML_Datum* node, const char* tag, bool ci) {
    for (; node; node = node->next)
        if (equal(node->tag, tag, ci)) return node;
    return nullptr;
}

XML_Datum* search_value(XML_Datum* node, const char* tag, const char* value, bool ci) {
    for (; node; node = node->next)
        if (equal(node->tag, tag, ci) && equal(node->value, value, ci)) return node;
    return nullptr;
}

XML_Datum* search_and_parents(XML_Datum* node, const char* tag, bool ci) {
    if (!node) return nullptr;
    if (XML_Datum* r = search(node->next, tag, ci)) return r;
    for (XML_Datum* p = node->parent; p; p = p->parent)
        if (XML_Datum* r = search(p->children, tag, ci)) return r;
    return nullptr;
}

const char* lookup_tag(XML_Datum* node, const char* tag, bool ci) {
    for (; node; node = node->next)
        if (node->tag && equal(node->tag, tag, ci)) return node->value;
    return nullptr;
}

}  // namespace

XML_Datum* XML_New() { return new_node(nullptr, "xml", nullptr); }

XML_Reader::XML_Reader() : state_(std::make_unique<XML_ReaderState>()) {}
XML_Reader::~XML_Reader() = default;

const char* XML_Reader::Error() const { return state_->error; }
const char* XML_Reader::Truncation() const { return state_->truncation; }

void XML_Delete(XML_Datum* node) {
    // Splice each node's attributes and children into the chain behind it, then free it:
    // every node is visited once and no recursion is needed.
    while (node) {
        XML_Datum* lists[2] = {node->attributes, node->children};
        for (XML_Datum* list : lists) {
            if (!list) continue;
            XML_Datum* last = list;
            while (last->next) last = last->next;
            last->next = node->next;
            node->next = list;
        }
        XML_Datum* next = node->next;
        std::free(node->tag);
        std::free(node->value);
        std::free(node);
        node = next;
    }
}

void XML_AddValue(XML_Datum* node, const char* text) {
    if (node && text) set_value(node, text);
}

XML_Datum* XML_AddMember(XML_Datum* element, const char* tag) {
    if (!element) return nullptr;
    XML_Datum* n = new_node(element, tag, nullptr);
    if (n) append(&element->children, nullptr, n);
    return n;
}

XML_Datum* XML_AddAttribute(XML_Datum* element, const char* name, const char* value) {
    if (!element) return nullptr;
    XML_Datum* n = new_node(element, name, value);
    if (n) append(&element->attributes, nullptr, n);
    return n;
}

XML_Datum* XML_Reader::Parse(FILE* file, XML_Datum* root) {
    XML_ReaderState& r = *state_;
    r.error[0] = '\0';
    r.truncation[0] = '\0';
    if (!file) return nullptr;
    EntireFile f{nullptr, nullptr, nullptr, &r, nullptr, 0};
    if (!read_entire_file(file, &f)) return nullptr;
    const bool ownRoot = root == nullptr;
    if (ownRoot) {
        root = XML_New();
        if (!root) {
            std::free(f.start);
            return nullptr;
        }
    }
    r.outOfMemory = false;
    r.open.clear();
    XML_Datum* rootTail = nullptr;
    int err = 0;
    while (!err && skip_wspace(&f)) err = readtag(&f, root, &rootTail, ownRoot ? 0 : 1, 1);
    std::free(f.start);
    for (StretchyString* s : {&r.untilBuf, &r.wordBuf, &r.word2Buf}) ss_release(s);
    if (!err && !r.open.empty())
        std::snprintf(r.truncation, sizeof r.truncation, "The file ends inside <%.200s>", r.open.back().c_str());
    std::vector<std::string>().swap(r.open);

    if (err) {
        if (ownRoot) XML_Delete(root);  // the partial tree goes with it
        return nullptr;
    }
    if (!ownRoot) return root;
    // Detach the top-level elements before the synthetic root is freed.
    XML_Datum* first = root->children;
    root->children = nullptr;
    for (XML_Datum* n = first; n; n = n->next) n->parent = nullptr;
    XML_Delete(root);
    return first;
}

void XML_WriteTo(XML_Datum* node, FILE* out, int indent) {
    if (!node || !out) return;
    if (indent > 45) indent = 45;
    if (indent < 0) indent = 0;
    const char* tag = node->tag ? node->tag : "";
    std::fprintf(out, "\n%*s<%s", indent, "", tag);
    for (XML_Datum* a = node->attributes; a; a = a->next)
        std::fprintf(out, " %s=\"%s\"", a->tag ? a->tag : "", a->value ? a->value : "");
    std::fputc('>', out);
    if (node->value) std::fputs(node->value, out);
    for (XML_Datum* c = node->children; c; c = c->next) XML_WriteTo(c, out, indent + 3);
    if (node->children)
        std::fprintf(out, "\n%*s</%s>", indent, "", tag);
    else
        std::fprintf(out, "</%s>", tag);
}

XML_Datum* XML_SearchSiblings(XML_Datum* node, const char* tag) { return search(node, tag, false); }
XML_Datum* XML_CISearchSiblings(XML_Datum* node, const char* tag) { return search(node, tag, true); }
XML_Datum* XML_SearchSiblingsAndParents(XML_Datum* node, const char* tag) {
    return search_and_parents(node, tag, false);
}
XML_Datum* XML_CISearchSiblingsAndParents(XML_Datum* node, const char* tag) {
    return search_and_parents(node, tag, true);
}
XML_Datum* XML_SearchSiblingsValue(XML_Datum* node, const char* tag, const char* value) {
    return search_value(node, tag, value, false);
}
XML_Datum* XML_CISearchSiblingsValue(XML_Datum* node, const char* tag, const char* value) {
    return search_value(node, tag, value, true);
}

XML_Datum* XML_SearchSiblingsWildValue(XML_Datum* node, const char* tag, const char* text) {
    for (; node; node = node->next) {
        if (!equal(node->tag, tag, false)) continue;
        if (equal(node->value, text, false)) return node;
        const char* v = node->value;
        if (!v || !text) continue;
        size_t n = std::strlen(v);
        if (n > 0 && v[n - 1] == '*' && std::strncmp(v, text, n - 1) == 0) return node;
    }
    return nullptr;
}

const char* XML_LookupTag(XML_Datum* node, const char* tag) { return lookup_tag(node, tag, false); }
const char* XML_CILookupTag(XML_Datum* node, const char* tag) { return lookup_tag(node, tag, true); }

int XML_EnumerateSiblings(XML_Datum* node, XML_EnumProc proc, void* context) {
    if (!proc) return 0;
    for (; node; node = node->next) proc(context, node, node->tag, node->value);
    return 0;
}
