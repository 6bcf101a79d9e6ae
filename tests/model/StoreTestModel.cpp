/*
 * Builds the small test model declared in the header, in version 1 or 2. Owner carries one
 * attribute of each type, defaults for count, flag and (in version 2) rank, a cascading items
 * list, and a one-to-one profile. Item is an abstract parent of Leaf and Note. Version 2 adds a
 * nullifying tags list to Owner and a Tag entity. The model is finalized after every entity is
 * added, then returned as const.
 */
#include "StoreTestModel.h"

namespace qs::test {

std::shared_ptr<const ManagedObjectModel> storeTestModel(int version) {
  auto model = std::make_shared<ManagedObjectModel>(version);
  auto& owner = model->addEntity("Owner");
  owner.addAttribute("name", AttributeType::String)
      .addAttribute("count", AttributeType::Integer, PlistValue(int64_t(7)))
      .addAttribute("score", AttributeType::Double)
      .addAttribute("flag", AttributeType::Boolean, PlistValue(false))
      .addAttribute("when", AttributeType::Date)
      .addAttribute("blob", AttributeType::Binary)
      .addToMany("items", "Item", "owner", DeleteRule::Cascade)
      .addToOne("profile", "Profile", "owner", DeleteRule::Cascade, false)
      .addIndex({"name"});
  if (version >= 2) {
    owner.addAttribute("rank", AttributeType::Integer, PlistValue(int64_t(3)));
    owner.addToMany("tags", "Tag", "owner", DeleteRule::Nullify);
  }
  // Only a real value below zero fails. Any other value, including a non-real one, passes.
  owner.setValidator("score", [](const PlistValue& v, Error* error) {
    if (v.isReal() && *v.asReal() < 0) {
      setError(error, Error::make("test", 1, "score must not be negative"));
      return false;
    }
    return true;
  });
  // The third argument marks Item as abstract, and the index covers owner then path.
  model->addEntity("Item", "", true)
      .addAttribute("path", AttributeType::String)
      .addAttribute("size", AttributeType::Integer)
      .addToOne("owner", "Owner", "items")
      .addIndex({"owner", "path"});
  // Naming Item as parent makes Leaf and Note its sub-entities.
  model->addEntity("Leaf", "Item").addAttribute("done", AttributeType::Boolean, PlistValue(false));
  model->addEntity("Note", "Item").addAttribute("text", AttributeType::String);
  model->addEntity("Profile").addAttribute("bio", AttributeType::String).addToOne("owner", "Owner", "profile");
  if (version >= 2) {
    model->addEntity("Tag").addAttribute("label", AttributeType::String).addToOne("owner", "Owner", "tags");
  }
  model->finalize();
  return model;
}

}  // namespace qs::test
