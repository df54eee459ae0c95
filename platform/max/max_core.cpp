// Scene time and nodes of the host SDK stand-in.
#include "max_internal.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <mutex>

namespace {

// A plain atomic, so frame arithmetic can read it without taking sceneLock.
std::atomic<int> g_ticksPerFrame{160};

// Guards g_animRange, g_nextHandle and the node table. The mutex is built on first use and is not
// destroyed, so a node created or deleted during static start-up or shutdown still finds it
// usable. It is not recursive: code holding it must not create or delete a node, or call
// GetINodeByHandle.
std::mutex& sceneLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}
// In ticks: 0 to 16000, which is 100 frames at the starting rate of 160 ticks. The range is not
// rescaled when SetTicksPerFrame changes the rate.
Interval g_animRange(0, 100 * 160);

// Does not own the node. The constructor of INode adds the slot and its destructor takes it out.
struct NodeSlot {
    ULONG handle;
    INode* node;
};
maxstub::Vec<NodeSlot>& nodes() {
    static auto* table = new (std::malloc(sizeof(maxstub::Vec<NodeSlot>))) maxstub::Vec<NodeSlot>;
    return *table;
}
// Handles run 1, 2, 3 and so on, in order of construction. Read and raised under sceneLock, so two
// threads building nodes get different numbers.
ULONG g_nextHandle = 1;

}  // namespace

int GetTicksPerFrame() { return g_ticksPerFrame.load(); }

// A value below 1 is ignored and the old rate stays, so callers can divide by GetTicksPerFrame.
void SetTicksPerFrame(int ticks) {
    if (ticks >= 1) g_ticksPerFrame.store(ticks);
}

Interval GetAnimRange() {
    std::lock_guard<std::mutex> lock(sceneLock());
    return g_animRange;
}

void SetAnimRange(const Interval& range) {
    std::lock_guard<std::mutex> lock(sceneLock());
    g_animRange = range;
}

// Copies the name, then takes a handle and enters the table. A null name counts as an empty one.
// Registration comes last, when the fields are set, because other threads can find the node from
// then on.
INode::INode(const WCHAR* name)
    : name_(nullptr),
      handle_(0),
      propWrites_(0),
      tm_(nullptr),
      object_(nullptr),
      renderable_(1),
      hidden_(false),
      visibility_(1.0f),
      primary_(TRUE),
      secondary_(TRUE),
      castShadows_(TRUE),
      rcvShadows_(TRUE),
      motionBlur_(TRUE) {
    size_t n = 0;
    while (name && name[n]) ++n;
    name_ = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    // If the allocation fails the node lives on with a null name_, which GetName turns into an
    // empty string.
    if (name_) {
        if (n) std::memcpy(name_, name, n * sizeof(WCHAR));
        name_[n] = 0;
    }
    std::lock_guard<std::mutex> lock(sceneLock());
    handle_ = g_nextHandle++;
    try {
        // A failed insertion does not fail the construction: the node keeps its handle, but
        // liveNodes leaves it out as well.
        nodes().push_back(NodeSlot{handle_, this});
    } catch (const std::bad_alloc&) {
        // not found by handle
    }
}

INode::~INode() {
    // Dependents are told first, while the node still has its controller and object. Both calls
    // run without sceneLock, so code they reach may look up nodes.
    NotifyTargetDeleted();
    DeleteAllRefs();
    {
        std::lock_guard<std::mutex> lock(sceneLock());
        auto& table = nodes();
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].node == this) {
                table.erase(table.begin() + long(i));
                break;
            }
    }
    std::free(name_);
}

SClass_ID Mtl::SuperClassID() { return MATERIAL_CLASS_ID; }

Class_ID INode::ClassID() { return Class_ID(0x0001, 0); }
SClass_ID INode::SuperClassID() { return BASENODE_CLASS_ID; }

// Slot 0 is the transform controller and slot 1 the object. SetReference must use the same
// numbering.
RefTargetHandle INode::GetReference(int i) {
    if (i == 0) return tm_;
    if (i == 1) return object_;
    return nullptr;
}

// The casts are unchecked: the caller must pass a Control for slot 0 and an Object for slot 1.
// Other indexes are ignored.
void INode::SetReference(int i, RefTargetHandle target) {
    if (i == 0) tm_ = static_cast<Control*>(target);
    if (i == 1) object_ = static_cast<Object*>(target);
}

const WCHAR* INode::GetName() const { return name_ ? name_ : u""; }

// User properties

namespace {

bool isBlank(WCHAR c) { return c == ' ' || c == '\t'; }

WCHAR lower(WCHAR c) { return c >= 'A' && c <= 'Z' ? WCHAR(c - 'A' + 'a') : c; }

// The key inside the property text has no terminator, so its length n is passed in. Lengths must
// agree first, then ASCII letters compare without regard to case: "Width" matches "width",
// "Widths" does not.
bool sameKey(const WCHAR* a, size_t n, const WCHAR* key) {
    size_t k = 0;
    while (key[k]) ++k;
    if (k != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(key[i])) return false;
    return true;
}

// The value text as UTF-8 ASCII, or false when it holds other characters.
bool asciiValue(const MSTR& value, char* out, size_t size) {
    size_t n = size_t(value.Length());
    // One place is kept for the terminator, so a 64-byte buffer takes at most 63 characters.
    if (n + 1 > size) return false;
    for (size_t i = 0; i < n; ++i) {
        if (value.data()[i] > 0x7e) return false;
        out[i] = char(value.data()[i]);
    }
    out[n] = 0;
    return true;
}

}  // namespace

// Scans the buffer line by line for "key = value", and the first match wins. With the line "
// Width = 12 " the key "width" yields "12". The value is left alone when nothing matches.
bool INode::findProp(const WCHAR* key, MSTR& value) const {
    if (!key) return false;
    const WCHAR* text = props_.data();
    while (*text) {
        const WCHAR* end = text;
        while (*end && *end != '\n' && *end != '\r') ++end;
        // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". A line
        // without one is skipped.
        const WCHAR* eq = text;
        while (eq < end && *eq != '=') ++eq;
        if (eq < end) {
            const WCHAR* k0 = text;
            const WCHAR* k1 = eq;
            while (k0 < k1 && isBlank(*k0)) ++k0;
            while (k1 > k0 && isBlank(k1[-1])) --k1;
            if (sameKey(k0, size_t(k1 - k0), key)) {
                const WCHAR* v0 = eq + 1;
                const WCHAR* v1 = end;
                while (v0 < v1 && isBlank(*v0)) ++v0;
                while (v1 > v0 && isBlank(v1[-1])) --v1;
                maxstub::WString v(v0, size_t(v1 - v0));
                value = v.c_str();
                return true;
            }
        }
        // Takes a whole run of line-break characters at once, so "\r\n" and blank lines add no
        // empty entries.
        text = end;
        while (*text == '\n' || *text == '\r') ++text;
    }
    return false;
}

void INode::GetUserPropBuffer(MSTR& out) const { out = props_; }

// Rebuilds the whole buffer, swapping the first line with this key and copying the others
// unchanged. Setting b to 7 in "a=1\r\nb=2\r\n" gives "a=1\r\nb = 7\r\n". Later duplicates stay,
// but findProp stops at the first.
void INode::SetUserPropInt(const WCHAR* key, int value) {
    if (!key || !*key) return;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", value);
    maxstub::WString line(key);
    line += u" = ";
    for (const char* d = digits; *d; ++d) line += WCHAR(*d);
    maxstub::WString out;
    bool replaced = false;
    const WCHAR* text = props_.data();
    while (*text) {
        const WCHAR* end = text;
        while (*end && *end != '\n' && *end != '\r') ++end;
        const WCHAR* eq = text;
        while (eq < end && *eq != '=') ++eq;
        const WCHAR* k0 = text;
        const WCHAR* k1 = eq;
        while (k0 < k1 && isBlank(*k0)) ++k0;
        while (k1 > k0 && isBlank(k1[-1])) --k1;
        const WCHAR* next = end;
        while (*next == '\n' || *next == '\r') ++next;
        // The test for an equals sign keeps a line holding just the key text from being taken for
        // the property.
        if (!replaced && eq < end && sameKey(k0, size_t(k1 - k0), key)) {
            out += line;
            replaced = true;
        } else {
            out.append(text, size_t(end - text));
        }
        // Keeps the original line break, or none if the last line had none.
        out.append(end, size_t(next - end));
        text = next;
    }
    if (!replaced) {
        // Without this break the new entry would run on from an unterminated last line.
        if (!out.empty() && out.back() != '\n') out += u"\r\n";
        out += line;
        out += u"\r\n";
    }
    SetUserPropBuffer(out.c_str());
}

// Counts each write of the buffer, even when the text is the same. SetUserPropInt ends here, so it
// adds exactly one.
void INode::SetUserPropBuffer(const WCHAR* text) {
    props_ = text;
    ++propWrites_;
}

bool INode::UserPropExists(const WCHAR* key) const {
    MSTR value;
    return findProp(key, value);
}

// Accepts the listed spellings, then falls back to an integer, where "2" is TRUE and "0" is FALSE.
// Other text, such as "maybe", returns false and leaves value as it was.
bool INode::GetUserPropBool(const WCHAR* key, BOOL& value) const {
    MSTR text;
    if (!findProp(key, text)) return false;
    if (text == u"true" || text == u"TRUE" || text == u"True" || text == u"yes" || text == u"Yes") {
        value = TRUE;
        return true;
    }
    if (text == u"false" || text == u"FALSE" || text == u"False" || text == u"no" || text == u"No") {
        value = FALSE;
        return true;
    }
    int n = 0;
    if (!GetUserPropInt(key, n)) return false;
    value = n != 0 ? TRUE : FALSE;
    return true;
}

bool INode::GetUserPropInt(const WCHAR* key, int& value) const {
    MSTR text;
    char buffer[64];
    if (!findProp(key, text) || !asciiValue(text, buffer, sizeof buffer) || !buffer[0]) return false;
    char* end = nullptr;
    long v = std::strtol(buffer, &end, 10);
    // The whole text must be a number: "12abc" and "1.5" stop early and are refused.
    if (*end) return false;
    value = int(v);
    return true;
}

bool INode::GetUserPropFloat(const WCHAR* key, float& value) const {
    MSTR text;
    char buffer[64];
    if (!findProp(key, text) || !asciiValue(text, buffer, sizeof buffer) || !buffer[0]) return false;
    // strtof follows the locale's decimal separator, and under a comma locale "1.5" would stop at
    // the point. uselocale switches just the calling thread.
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", nullptr);
    if (!c) return false;
    locale_t old = uselocale(c);
    char* end = nullptr;
    float v = std::strtof(buffer, &end);
    // The old locale goes back before the temporary one is freed, since a locale in use must not
    // be freed.
    uselocale(old);
    freelocale(c);
    if (*end) return false;
    value = v;
    return true;
}

// Transforms

Matrix3 INode::GetNodeTM(TimeValue t, Interval* valid) {
    Matrix3 tm;
    Interval v = FOREVER;
    if (tm_) tm_->GetValue(t, tm, v);
    // Narrows the caller's interval instead of overwriting it, so it must be initialised, for
    // example to FOREVER.
    if (valid) *valid &= v;
    return tm;
}

// Creates a controller on first use. Dependents are notified after the value is stored, so a
// failed SetValue sends no message.
bool INode::SetNodeTM(TimeValue t, const Matrix3& tm) {
    if (!tm_) {
        Control* c = new Control;
        if (!c) return false;
        if (!SetTMController(c)) {
            // The controller was refused, so it still belongs to this method.
            delete c;
            return false;
        }
    }
    if (!tm_->SetValue(t, tm)) return false;
    NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
    return true;
}

// Matrix products do not commute: the offset must stay on the left.
Matrix3 INode::GetObjectTM(TimeValue t, Interval* valid) { return objOffset_ * GetNodeTM(t, valid); }

ObjectState INode::EvalWorldState(TimeValue t, BOOL) {
    if (!object_) return ObjectState();
    return object_->Eval(t);
}

bool INode::IsHidden(DWORD, BOOL) const { return hidden_; }

float INode::GetVisibility(TimeValue, Interval*) const { return visibility_; }

BOOL INode::GetMotBlurOnOff(TimeValue) const { return motionBlur_; }

// The lock ends with the call, so the caller must see to it that the node outlives its use of the
// pointer.
INode* GetINodeByHandle(ULONG handle) {
    std::lock_guard<std::mutex> lock(sceneLock());
    for (const NodeSlot& slot : nodes())
        if (slot.handle == handle) return slot.node;
    return nullptr;
}

// A snapshot in table order. Callers can walk it without the lock, and so may create or delete
// nodes meanwhile.
maxstub::Vec<INode*> maxstub::liveNodes() {
    std::lock_guard<std::mutex> lock(sceneLock());
    maxstub::Vec<INode*> out;
    out.reserve(nodes().size());
    for (const NodeSlot& slot : nodes()) out.push_back(slot.node);
    return out;
}
