/*
 * Implements Context, which is empty, holds an inline value run by a manager function, or owns a
 * heap node. A node is a map, an array or a typed value that may carry a describing Context. While
 * the manager is null, the first word of storage is the node pointer, and zero means empty. The
 * structure, iteration and equality calls first step through effective() to a typed node's
 * describing Context. Map and array nodes copy, compare and destroy themselves recursively while
 * the thread's depth is under the budget; past it, cloneTree, equalTrees and destroyTree walk
 * explicit pending lists instead.
 */
#include "data/context.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace nyx {
namespace data {
namespace context {
namespace v2 {

namespace {

// Every usage error in this file leaves through here as a std::runtime_error carrying fixed text.
[[noreturn]] void throwRuntime(const char* text) { throw std::runtime_error(text); }

constexpr const char kEraseNotValid[] = "erase() is not valid for the called Context";
constexpr const char kEraseRangeNotValid[] = "erase() is not valid for for the called Context";

}  // namespace

// --- words -------------------------------------------------------------------

std::uint64_t Context::bits() const noexcept {
  // Reads the first word of storage through memcpy, which puts no alignment or aliasing demand on
  // the byte buffer. With a null manager this word is the node pointer, and zero means empty.
  std::uint64_t value;
  std::memcpy(&value, storage, sizeof value);
  return value;
}

void Context::setBits(std::uint64_t value) noexcept { std::memcpy(storage, &value, sizeof value); }

// Takes the saved word and manager instead of reading the members, because callers have already
// put the new value in place. An inline value is destroyed by its manager through a pointer to the
// saved word; a nonzero node word is deleted as a node.
void Context::destroyValue(std::uint64_t oldBits, ValueManager oldManager) noexcept {
  if (oldManager != nullptr) {
    oldManager(&oldBits, nullptr, false);
  } else if (oldBits != 0) {
    delete reinterpret_cast<ContextBase*>(static_cast<std::uintptr_t>(oldBits));
  }
}

// --- whole trees ----------------------------------------------------------------

namespace {

std::uint64_t bitsOf(const Context::ContextBase* node) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
}

// Maps and arrays are the nodes whose type hash has all bits set; telling
// them from typed nodes costs one virtual call and no type information.
bool isContainer(const Context::ContextBase& node) { return node.typeHash() == ~std::uint64_t{0}; }

// The map or array behind a container node: exact classes first (one type
// comparison), derived ones through a cast.
Context::MapContextBase* mapOf(Context::ContextBase& node) {
  // Exact classes are settled with typeid, and an exact array is refused without a cast; only
  // derived classes reach dynamic_cast.
  if (typeid(node) == typeid(Context::MapContextBase)) return static_cast<Context::MapContextBase*>(&node);
  if (typeid(node) == typeid(Context::VectorContextBase)) return nullptr;
  return dynamic_cast<Context::MapContextBase*>(&node);
}
const Context::MapContextBase* mapOf(const Context::ContextBase& node) {
  return mapOf(const_cast<Context::ContextBase&>(node));
}
Context::VectorContextBase* arrayOf(Context::ContextBase& node) {
  if (typeid(node) == typeid(Context::VectorContextBase)) return static_cast<Context::VectorContextBase*>(&node);
  if (typeid(node) == typeid(Context::MapContextBase)) return nullptr;
  return dynamic_cast<Context::VectorContextBase*>(&node);
}
const Context::VectorContextBase* arrayOf(const Context::ContextBase& node) {
  return arrayOf(const_cast<Context::ContextBase&>(node));
}

// Children that are map and array nodes of exactly these classes are walked
// by the tree operations; any other node answers through its own virtual
// operations.
bool isPlainContainer(const Context::ContextBase& node) {
  if (!isContainer(node)) return false;
  // Derived map or array classes fail this test, so the iterative walks copy and compare them
  // through their own virtual clone and equals.
  const std::type_info& type = typeid(node);
  return type == typeid(Context::MapContextBase) || type == typeid(Context::VectorContextBase);
}

// Levels of maps and arrays that the copy, comparison and destruction of
// this thread are inside. Up to the budget they recurse (the quick way for
// the trees the library meets); below it they walk a list of pending nodes,
// so a tree of any depth costs no more stack than the budget.
thread_local int treeDepth = 0;
// Once treeDepth reaches this, clone, equals and the destructors switch to the iterative walks.
constexpr int kRecursionBudget = 200;

// Counts one level for as long as it lives. Because it is scoped, the count falls back even when
// the work under it throws.
struct DepthGuard {
  DepthGuard() noexcept { ++treeDepth; }
  ~DepthGuard() { --treeDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// A new empty node of the same family as a map or array node.
Context::ContextBase* emptyLike(const Context::ContextBase& node) {
  // Precondition: node is a map or array node; anything that is not a map gets an array.
  if (mapOf(node)) return new Context::MapContextBase();
  return new Context::VectorContextBase();
}

}  // namespace

void Context::destroyTree(ContextBase* root) noexcept {
  // Each node gives up the nodes of its children that have children of their
  // own before it is deleted, so no destructor reaches more than one level
  // down. Typed values without a describing Context go with their parent.
  std::vector<ContextBase*> pending;
  // Moves a child onto the pending list and zeroes its word, so deleting the parent no longer
  // reaches that child. Inline values, empty Contexts and typed nodes without a describing Context
  // stay attached and die with the parent.
  auto detach = [&pending](Context& child) noexcept {
    if (!child.isNode()) return;
    ContextBase* n = child.node();
    if (!isContainer(*n) && n->blob() == nullptr) return;
    try {
      pending.push_back(n);
    } catch (...) {
      return;  // no room to list it: it goes with its parent
    }
    // Zeroed only after the push succeeded, so a child is never dropped from its parent without
    // being listed.
    child.setBits(0);
  };
  ContextBase* next = root;
  while (next != nullptr) {
    if (!isContainer(*next)) {
      if (Context* describing = next->blob()) detach(*describing);
    } else if (MapContextBase* map = mapOf(*next)) {
      for (auto& entry : map->map) detach(entry.second);
    } else if (VectorContextBase* array = arrayOf(*next)) {
      for (Context& element : array->elements) detach(element);
    }
    // Detached children now have word zero, so this delete destroys the node with only the
    // children left attached.
    delete next;
    if (pending.empty()) break;
    next = pending.back();
    pending.pop_back();
  }
}

void Context::destroyChildTree(Context& child) noexcept {
  // Called by the destructors past the budget. A child with children of its own is taken out and
  // walked by destroyTree; other children are left for the parent's member destructor.
  if (!child.isNode()) return;
  ContextBase* n = child.node();
  if (!isContainer(*n) && n->blob() == nullptr) return;  // no children: goes with its parent
  child.setBits(0);
  destroyTree(n);
}

Context::ContextBase* Context::cloneTree(const ContextBase& root) {
  // `root` is a map or an array node. The copy is built top-down inside
  // `holder`, which destroys whatever was built when a copy fails part-way.
  Context holder;
  ContextBase* top = emptyLike(root);
  holder.setBits(bitsOf(top));
  // Each pair is a source container and the empty shell its children go into. Shells are linked
  // into their parents before they are filled, so holder owns every shell at every step.
  std::vector<std::pair<const ContextBase*, ContextBase*>> pending{{&root, top}};
  // Copies one child's value: inline values and typed nodes at once, map and
  // array nodes as empty nodes filled when their turn comes.
  auto copyValue = [&pending](const Context& from, Context& to) {
    if (from.manager != nullptr) {
      from.manager(from.storage, to.storage, false);
      to.manager = from.manager;
      return;
    }
    const ContextBase* n = from.node();
    if (n == nullptr) return;
    if (!isPlainContainer(*n)) {
      // Typed nodes and derived containers copy themselves through their own clone.
      to.setBits(bitsOf(n->clone()));
      return;
    }
    ContextBase* shell = emptyLike(*n);
    to.setBits(bitsOf(shell));
    pending.emplace_back(n, shell);
  };
  while (!pending.empty()) {
    // Popping from the back makes the copy depth-first.
    const auto [source, target] = pending.back();
    pending.pop_back();
    if (const MapContextBase* map = mapOf(*source)) {
      MapType& to = static_cast<MapContextBase*>(target)->map;
      // Entries arrive in the source map's order, so hinting each new key at the end places it
      // after the previous one. The child starts as an empty Context and is then filled by
      // copyValue.
      for (const auto& entry : map->map)
        copyValue(entry.second, to.emplace_hint(to.end(), entry.first, Context())->second);
    } else {
      const VectorType& from = arrayOf(*source)->elements;
      VectorType& to = static_cast<VectorContextBase*>(target)->elements;
      // Resized first, so every element exists as an empty Context before copyValue writes into
      // it.
      to.resize(from.size());
      for (std::size_t i = 0; i < from.size(); ++i) copyValue(from[i], to[i]);
    }
  }
  // Hands ownership to the caller: with its word zeroed, holder's destructor no longer deletes the
  // copy.
  holder.setBits(0);
  return top;
}

bool Context::equalTrees(const ContextBase& root, const Context& other) {
  // Pairs still to compare: a map or array node of this side, the other side.
  std::vector<std::pair<const ContextBase*, const Context*>> pending{{&root, &other}};
  // Compares two children at once, or lists them when the first is a map or
  // an array.
  auto compareOrList = [&pending](const Context& a, const Context& b) {
    // Only a plain map or array on this side is deferred; the other side's kind is checked when
    // the pair is popped.
    if (a.isNode()) {
      const ContextBase* mine = a.effective().node();
      if (mine != nullptr && isPlainContainer(*mine)) {
        pending.emplace_back(mine, &b);
        return true;
      }
    }
    // Everything else, including typed nodes and derived containers, goes through operator==,
    // which for a node reaches its own equals.
    return a == b;
  };
  while (!pending.empty()) {
    const auto [mine, theirs] = pending.back();
    pending.pop_back();
    // The other side must also be a container node, reached through its describing Context. An
    // empty or inline Context never equals a container.
    if (!theirs->isNode()) return false;
    const ContextBase* theirNode = theirs->effectiveNode();
    if (theirNode == nullptr || !isContainer(*theirNode)) return false;
    if (const MapContextBase* map = mapOf(*mine)) {
      const auto& a = map->map;
      const MapContextBase* other = mapOf(*theirNode);
      // Sizes are checked first, so the lockstep walk never runs past the shorter map. Keys are
      // compared pair by pair in iteration order.
      if (other == nullptr || other->map.size() != a.size()) return false;
      auto j = other->map.begin();
      for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !compareOrList(i->second, j->second)) return false;
      }
    } else {
      // Not a map means an array, since only plain maps and arrays are listed.
      const auto& a = arrayOf(*mine)->elements;
      const VectorContextBase* other = arrayOf(*theirNode);
      if (other == nullptr || other->elements.size() != a.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!compareOrList(a[i], other->elements[i])) return false;
      }
    }
  }
  return true;
}

// --- map and array nodes: copy, comparison, destruction ---------------------------

Context::MapContextBase::~MapContextBase() {
  // Under the budget, the map destroys its own entries, and each child container runs this
  // destructor one level deeper. At the budget, children with children are torn down iteratively,
  // and the member destructor then frees the leaves.
  if (treeDepth < kRecursionBudget) {
    DepthGuard level;
    map.clear();
  } else {
    for (auto& entry : map) destroyChildTree(entry.second);
  }
}

Context::ContextBase* Context::MapContextBase::clone() const {
  // Below the budget, the map copy constructor copies each entry, and each entry's clone runs one
  // level deeper.
  if (treeDepth >= kRecursionBudget) return cloneTree(*this);
  DepthGuard level;
  return new MapContextBase(map);
}

bool Context::MapContextBase::equals(const Context& other) const {
  if (treeDepth >= kRecursionBudget) return equalTrees(*this, other);
  DepthGuard level;
  if (!other.isNode()) return false;
  // The cast accepts a derived map on the other side; an array or typed node there makes the
  // result false.
  const auto* theirs = dynamic_cast<const MapContextBase*>(other.effectiveNode());
  if (theirs == nullptr || theirs->map.size() != map.size()) return false;
  auto b = theirs->map.begin();
  // Equal sizes and a lockstep walk mean equal maps must hold the same keys in the same order,
  // with equal values.
  for (auto a = map.begin(); a != map.end(); ++a, ++b) {
    if (a->first != b->first || !(a->second == b->second)) return false;
  }
  return true;
}

Context::VectorContextBase::~VectorContextBase() {
  if (treeDepth < kRecursionBudget) {
    DepthGuard level;
    elements.clear();
  } else {
    for (Context& element : elements) destroyChildTree(element);
  }
}

Context::ContextBase* Context::VectorContextBase::clone() const {
  if (treeDepth >= kRecursionBudget) return cloneTree(*this);
  DepthGuard level;
  return new VectorContextBase(elements);
}

bool Context::VectorContextBase::equals(const Context& other) const {
  if (treeDepth >= kRecursionBudget) return equalTrees(*this, other);
  DepthGuard level;
  if (!other.isNode()) return false;
  const auto* theirs = dynamic_cast<const VectorContextBase*>(other.effectiveNode());
  if (theirs == nullptr || theirs->elements.size() != elements.size()) return false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!(elements[i] == theirs->elements[i])) return false;
  }
  return true;
}

// The old word and manager are saved, the new node is installed, and only then is the old value
// destroyed. This Context therefore already holds its new node while the old tree is torn down.
void Context::adoptNode(ContextBase* newNode) noexcept {
  const std::uint64_t oldBits = bits();
  const ValueManager oldManager = manager;
  setBits(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(newNode)));
  manager = nullptr;
  destroyValue(oldBits, oldManager);
}

Context::ContextBase* Context::node() noexcept {
  // Inline values have no node. Otherwise the word is the pointer, and zero gives null for an
  // empty Context.
  if (manager != nullptr) return nullptr;
  return reinterpret_cast<ContextBase*>(static_cast<std::uintptr_t>(bits()));
}

const Context::ContextBase* Context::node() const noexcept {
  return const_cast<Context*>(this)->node();
}

Context& Context::effective() noexcept {
  // Follows at most one describing Context; a describing Context that has its own is not followed
  // further.
  ContextBase* own = node();
  if (own != nullptr) {
    if (Context* describing = own->blob()) return *describing;
  }
  return *this;
}

const Context& Context::effective() const noexcept {
  return const_cast<Context*>(this)->effective();
}

Context::ContextBase* Context::effectiveNode() noexcept { return effective().node(); }

const Context::ContextBase* Context::effectiveNode() const noexcept {
  return effective().node();
}

// Goes through effective(), so a typed node described by a map counts as a map, and derived map
// classes count too.
bool Context::isMap() const noexcept {
  return dynamic_cast<const MapContextBase*>(effectiveNode()) != nullptr;
}

bool Context::isArray() const noexcept {
  return dynamic_cast<const VectorContextBase*>(effectiveNode()) != nullptr;
}

const Context& Context::emptyContext() noexcept {
  static const Context empty;
  return empty;
}

// --- construction --------------------------------------------------------------

Context::Context() noexcept : kindTag(kKindTag), storage{}, manager(nullptr) {}

// An inline value is copied by its manager and a node is deep-copied through clone. An empty
// source leaves this Context empty, with zeroed storage.
Context::Context(const Context& other) : kindTag(kKindTag), storage{}, manager(nullptr) {
  if (other.manager != nullptr) {
    other.manager(other.storage, storage, false);
    manager = other.manager;
  } else if (const ContextBase* n = other.node()) {
    setBits(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(n->clone())));
  }
}

// Takes the storage bytes and manager as they are and leaves the source empty; no node is copied
// or freed.
Context::Context(Context&& other) noexcept : kindTag(kKindTag), storage{}, manager(other.manager) {
  std::memcpy(storage, other.storage, sizeof storage);
  other.setBits(0);
  other.manager = nullptr;
}

Context::~Context() {
  destroyValue(bits(), manager);
  // A volatile store: the compiler may not drop it as a store to an object
  // whose lifetime ends.
  *static_cast<volatile std::uint64_t*>(&kindTag) = 0;
}

Context& Context::operator=(const Context& other) {
  if (this != &other) {
    // If the copy throws, this Context keeps its old value.
    Context copy(other);  // complete before the old value goes
    *this = std::move(copy);
  }
  return *this;
}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    // The source's value is taken before the old value is destroyed. Moving from a Context inside
    // this one's own tree therefore works, because the source is already empty when the tree goes.
    const std::uint64_t oldBits = bits();
    const ValueManager oldManager = manager;
    std::memcpy(storage, other.storage, sizeof storage);
    manager = other.manager;
    other.setBits(0);
    other.manager = nullptr;
    destroyValue(oldBits, oldManager);
  }
  return *this;
}

Context& Context::operator=(const char* text) {
  // Null text goes to detail::throwNullText before the old value is touched. Other text is stored
  // as a typed std::string node.
  if (text == nullptr) detail::throwNullText();
  adoptNode(new AnyContextBase<std::string>(typeHashOf<std::string>(), text));
  return *this;
}

Context& Context::operator=(std::vector<Context>&& elements) {
  adoptNode(new VectorContextBase(std::move(elements)));
  return *this;
}

Context& Context::operator=(std::map<std::string, Context>&& entries) {
  adoptNode(new MapContextBase(std::move(entries)));
  return *this;
}

void Context::swap(Context& other) noexcept {
  // Swaps the raw words and managers, so nodes change owner without copying or allocating.
  unsigned char tmp[sizeof storage];
  std::memcpy(tmp, storage, sizeof storage);
  std::memcpy(storage, other.storage, sizeof storage);
  std::memcpy(other.storage, tmp, sizeof storage);
  std::swap(manager, other.manager);
}

void Context::release() noexcept {
  // Same order as adoptNode: this Context is already empty when the old value is destroyed.
  const std::uint64_t oldBits = bits();
  const ValueManager oldManager = manager;
  setBits(0);
  manager = nullptr;
  destroyValue(oldBits, oldManager);
}

// --- structure -----------------------------------------------------------------

void Context::throwNoItem(const std::string& key) {
  throw std::runtime_error("Context has no item " + key);
}

void Context::throwNoIndex(std::int64_t index) {
  throw std::runtime_error("Context has no index " + std::to_string(index));
}

Context& Context::becomeMap() {
  adoptNode(new MapContextBase());
  return *this;
}

Context& Context::becomeArray() {
  adoptNode(new VectorContextBase());
  return *this;
}

Context& Context::operator[](const std::string& key) {
  Context& target = effective();
  // Works on the effective Context. An inline value has no items, an empty Context becomes a map,
  // and the node's own operator[] handles the key.
  if (target.isInline()) throwNoItem(key);
  if (target.isEmpty()) target.becomeMap();
  return (*target.node())[key];
}

const Context& Context::operator[](const std::string& key) const {
  const Context& target = effective();
  // Unlike the non-const form, an empty Context throws here, since it cannot become a map.
  if (!target.isNode()) throwNoItem(key);
  const ContextBase* n = target.node();
  if (const auto* map = dynamic_cast<const MapContextBase*>(n)) {
    // A read never inserts: an absent key gives a shared empty Context.
    const auto found = map->map.find(key);
    return found == map->map.end() ? emptyContext() : found->second;
  }
  // A non-map node answers through its own operator[], reached by casting away const.
  return (*const_cast<ContextBase*>(n))[key];
}

Context& Context::operator[](std::int64_t index) {
  Context& target = effective();
  if (target.isInline()) throwNoIndex(index);
  if (target.isEmpty()) {
    // An empty Context accepts only index 0: it becomes a one-element array holding an empty
    // Context, which the node then returns. Any other index throws and leaves it empty.
    if (index != 0) throwNoIndex(index);
    target.becomeArray();
    target.node()->push_back(Context());
  }
  return (*target.node())[index];
}

const Context& Context::operator[](std::int64_t index) const {
  const Context& target = effective();
  if (!target.isNode()) throwNoIndex(index);
  return (*const_cast<ContextBase*>(target.node()))[index];
}

Context& Context::at(const std::string& key) {
  Context& target = effective();
  // Unlike operator[], at never turns an empty Context into a map. Empty and inline both throw,
  // and the node's getItem does the lookup.
  if (!target.isNode()) throwNoItem(key);
  return target.node()->getItem(key);
}

const Context& Context::at(const std::string& key) const {
  return const_cast<Context*>(this)->at(key);
}

std::size_t Context::size() const {
  const Context& target = effective();
  // An empty Context has zero items; an inline one throws.
  if (target.isEmpty()) return 0;
  if (target.isInline()) throwRuntime("size() is not applicable for the scalar Context");
  return target.node()->size();
}

void Context::reserve(std::size_t count) {
  Context& target = effective();
  if (target.isInline()) throwRuntime("reserve() is not applicable for the called Context");
  // An empty Context becomes an array, so calling reserve before the first push_back prepares its
  // elements.
  if (target.isEmpty()) target.becomeArray();
  target.node()->reserve(count);
}

void Context::push_back(const Context& value) {
  // Growing the target's elements could move the value if it is one of them, so it is copied
  // first.
  Context copy(value);  // the value may live inside this Context
  push_back(std::move(copy));
}

void Context::push_back(Context&& value) {
  Context& target = effective();
  if (target.isInline()) throwRuntime("push_back() is not applicable for the called Context");
  if (target.isEmpty()) target.becomeArray();
  target.node()->push_back(std::move(value));
}

bool Context::contains(const std::string& key) const {
  const Context& target = effective();
  // Empty gives false without throwing; inline throws.
  if (target.isEmpty()) return false;
  if (target.isInline()) throwRuntime("contains() is not applicable for the called Context");
  return target.node()->contains(key);
}

std::size_t Context::erase(const std::string& key) {
  Context& target = effective();
  if (!target.isNode()) throwRuntime(kEraseRangeNotValid);
  return target.node()->erase(key);
}

Context::iterator Context::erase(const iterator& position) {
  Context& target = effective();
  if (!target.isNode()) throwRuntime(kEraseNotValid);
  return target.node()->erase(position);
}

Context::iterator Context::erase(const iterator& first, const iterator& last) {
  Context& target = effective();
  if (!target.isNode()) throwRuntime(kEraseRangeNotValid);
  return target.node()->erase(first, last);
}

Context::kv_iterator Context::erase(const kv_iterator& position) {
  Context& target = effective();
  if (!target.isNode()) throwRuntime(kEraseNotValid);
  return target.node()->erase(position);
}

Context::kv_iterator Context::erase(const kv_iterator& first, const kv_iterator& last) {
  Context& target = effective();
  if (!target.isNode()) throwRuntime(kEraseRangeNotValid);
  return target.node()->erase(first, last);
}

// --- iteration -------------------------------------------------------------------

Context::iterator Context::begin() {
  ContextBase* n = effectiveNode();
  // Without a node, both ends are default-constructed iterators.
  return n ? n->begin() : iterator();
}

Context::iterator Context::end() {
  ContextBase* n = effectiveNode();
  return n ? n->end() : iterator();
}

Context::const_iterator Context::begin() const { return cbegin(); }
Context::const_iterator Context::end() const { return cend(); }

Context::const_iterator Context::cbegin() const {
  const ContextBase* n = effectiveNode();
  return n ? n->cbegin() : const_iterator();
}

Context::const_iterator Context::cend() const {
  const ContextBase* n = effectiveNode();
  return n ? n->cend() : const_iterator();
}

Context::kv_iterator Context::kvbegin() {
  ContextBase* n = effectiveNode();
  // Key-value iteration has no empty form: it throws when there is no node.
  if (!n) throwRuntime("kvbegin() is not applicable for the called Context");
  return n->kvbegin();
}

Context::kv_iterator Context::kvend() {
  ContextBase* n = effectiveNode();
  if (!n) throwRuntime("kvend() is not applicable for the called Context");
  return n->kvend();
}

Context::const_kv_iterator Context::kvcbegin() const {
  const ContextBase* n = effectiveNode();
  if (!n) throwRuntime("kvcbegin() is not applicable for the called Context");
  return n->kvcbegin();
}

Context::const_kv_iterator Context::kvcend() const {
  const ContextBase* n = effectiveNode();
  if (!n) throwRuntime("kvcend() is not applicable for the called Context");
  return n->kvcend();
}

Context::iterator Context::find(const std::string& key) {
  ContextBase* n = effectiveNode();
  return n ? n->find(key) : iterator();
}

Context::const_iterator Context::find(const std::string& key) const {
  const ContextBase* n = effectiveNode();
  return n ? n->find(key) : const_iterator();
}

// --- equality ----------------------------------------------------------------------

bool Context::operator==(const Context& other) const {
  // Empty equals only empty.
  if (isEmpty()) return other.isEmpty();
  if (isInline()) {
    if (!other.isInline()) return false;
    // Two inline values can match only when their managers give the same answer to a call with no
    // storage. The manager then compares the bytes.
    if (manager(nullptr, nullptr, false) != other.manager(nullptr, nullptr, false)) return false;
    unsigned char theirs[sizeof storage];
    // Compared against a local copy, so the manager gets a writable second buffer and other stays
    // untouched.
    std::memcpy(theirs, other.storage, sizeof theirs);
    return manager(storage, theirs, true) != 0;
  }
  const Context& mine = effective();
  // A typed node whose describing Context is inline or empty is compared through that Context.
  if (!mine.isNode()) return mine == other;
  // Both sides are compared through their blobs to their Context faces.
  return mine.node()->equals(other.effective());
}

}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
