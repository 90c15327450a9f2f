// The documents that ride broker answers (diagnostics, org agent policy,
// posture requirements, flow collection), as the maps the decision modules
// under agent/app take.
#pragma once

#include "broker/client.h"
#include "utils/json.h"

namespace quillmarsh::service {

Json diagnostics_to_json(const broker::Diagnostics& diagnostics);
Json flow_collection_to_json(const broker::FlowCollection& flows);
// `out` with diagnostics, agent_policy, agent_policy_refused,
// posture_requirements and flow_collection added.
Json documents_to_json(const broker::AnswerDocuments& documents, Json out);

}  // namespace quillmarsh::service
