// Object freeing and component ownership.
#include "ui/component.h"

#include <algorithm>

namespace ui {

// Frees objects and keeps the links between owners and owned components in step. Free marks the
// object, so a second call during BeforeDestruction does nothing, and then deletes it. A
// component's destructor first frees what it owns and then leaves its owner's list.
void Object::Free() {
  if (destroying_) return;
  destroying_ = true;
  BeforeDestruction();
  delete this;
}

void Object::Free(Object* object) {
  if (object != nullptr) object->Free();
}

Component::Component(Component* owner, std::string name) : name_(std::move(name)) {
  if (owner != nullptr) owner->Insert(this);
}

Component::~Component() {
  DestroyComponents();
  if (owner_ != nullptr) owner_->Remove(this);
}

Component* Component::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) return nullptr;
  return components_[static_cast<std::size_t>(index)];
}

Component* Component::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (Component* c : components_) {
    if (c->name_ == name) return c;
  }
  return nullptr;
}

void Component::DestroyComponents() {
  while (!components_.empty()) {
    Component* last = components_.back();
    components_.pop_back();
    // Already off the list and now without an owner, so its destructor does not call Remove on
    // this component.
    last->owner_ = nullptr;
    last->Free();
  }
}

void Component::Insert(Component* component) {
  component->owner_ = this;
  components_.push_back(component);
}

void Component::Remove(Component* component) {
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end()) components_.erase(it);
  component->owner_ = nullptr;
}

}  // namespace ui
