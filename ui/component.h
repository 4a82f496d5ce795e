// The roots of the class hierarchy: Object (freed through Free so that destruction events run
// first) and Component (name, owner, and the components it owns and destroys).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ui {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  // Runs BeforeDestruction (a form's OnDestroy) while the whole object still exists, then
  // deletes it. Use it for objects created with new; `delete` skips BeforeDestruction.
  void Free();
  // Frees `object` when it is not null.
  static void Free(Object* object);

 protected:
  virtual void BeforeDestruction() {}
  bool Destroying() const { return destroying_; }

 private:
  bool destroying_ = false;
};

// A component belongs to its owner, which frees it (the last created first) when it is
// destroyed itself. Components with an owner must be created with new.
class Component : public Object {
 public:
  explicit Component(Component* owner = nullptr, std::string name = {});
  ~Component() override;

  Component* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  Component* Components(int index) const;
  // The owned component with this name, or null.
  Component* FindComponent(const std::string& name) const;
  int Tag = 0;

 protected:
  // Frees every owned component, the last created first. Derived classes whose state the
  // owned components use call it at the start of their destructor.
  void DestroyComponents();

 private:
  void Insert(Component* component);
  void Remove(Component* component);

  Component* owner_ = nullptr;
  std::string name_;
  std::vector<Component*> components_;
};

}  // namespace ui
