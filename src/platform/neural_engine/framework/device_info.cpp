/*
 * Builds the _ANEDeviceInfo class. Its three class methods ignore their arguments, never set an
 * error, and answer the fixed architecture name, core count and engine count that framework.h
 * declares.
 */
#include "platform/neural_engine/framework/classes.h"
#include "platform/neural_engine/framework.h"

namespace vorn::neural_engine {

using foundation::Args;
using foundation::Id;
using foundation::Object;
using foundation::Value;

std::shared_ptr<foundation::Class> make_device_info_class() {
  auto cls = std::make_shared<foundation::Class>("_ANEDeviceInfo");
  cls->add_class_method("aneArchitectureType",
                        [](Object&, const Args&, Id*) { return Value(kArchitectureName); });
  cls->add_class_method("numANECores", [](Object&, const Args&, Id*) { return Value(kCoreCount); });
  cls->add_class_method("numANEs", [](Object&, const Args&, Id*) { return Value(kEngineCount); });
  return cls;
}

}  // namespace vorn::neural_engine
