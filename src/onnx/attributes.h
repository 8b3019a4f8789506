// Reading node attributes with the defaults ONNX defines for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "onnx/onnx_pb.h"

namespace vorn::onnx_import {

const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, const std::string& name);
int64_t attr_int(const onnx::NodeProto& node, const std::string& name, int64_t fallback);
float attr_float(const onnx::NodeProto& node, const std::string& name, float fallback);
std::string attr_string(const onnx::NodeProto& node, const std::string& name, const std::string& fallback);
std::vector<int64_t> attr_ints(const onnx::NodeProto& node, const std::string& name,
                               const std::vector<int64_t>& fallback = {});
std::vector<float> attr_floats(const onnx::NodeProto& node, const std::string& name);
bool has_attribute(const onnx::NodeProto& node, const std::string& name);

// "node 'name' (OpType)": how every message names a node.
std::string describe_node(const onnx::NodeProto& node);

}  // namespace vorn::onnx_import
