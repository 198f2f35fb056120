# The declarative provider catalogue: one JSON definition per file in data/, linked into
# zelvo_providers by zelvo_embed_file. The list is kept in file-name order, which is the order in
# which the definitions are registered; a generated table names each file and its bytes.
#
#   zelvo_embed_declarative_catalogue(<target>)
set(ZELVO_DECLARATIVE_CATALOGUE_FILES
  aigateway.json
  aihubmix.json
  aimlapi.json
  alibaba.json
  atomic_chat.json
  celeris.json
  cerebras.json
  deepseek.json
  empiriolabs.json
  eurouter.json
  fireworks.json
  friendli.json
  futurmix.json
  groq.json
  iflytek.json
  iflytek_astron.json
  inception.json
  lemonade.json
  llama_swap.json
  lmstudio.json
  lynkr.json
  meta.json
  minimax.json
  mistral.json
  moonshot.json
  nearai.json
  novita.json
  nvidia.json
  ollama_cloud.json
  omlx.json
  opencode_go.json
  opencode_zen.json
  opper.json
  orcarouter.json
  ovhcloud.json
  perplexity.json
  pleumrouter.json
  routerplex.json
  routstr.json
  sakana.json
  saladcloud.json
  saygm.json
  scaleway.json
  tanzu.json
  tensorix.json
  together.json
  trustedrouter.json
  venice.json
  vercel_ai_gateway.json
  volcengine_coding_plan.json
  zai.json
  zai_coding_plan.json
  zhipu.json
)

function(zelvo_embed_declarative_catalogue target)
  set(data_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/data)
  set(sorted ${ZELVO_DECLARATIVE_CATALOGUE_FILES})
  list(SORT sorted)
  if(NOT sorted STREQUAL ZELVO_DECLARATIVE_CATALOGUE_FILES)
    message(FATAL_ERROR "The declarative catalogue files must be listed in file-name order")
  endif()
  set(declarations "")
  set(rows "")
  set(index 0)
  foreach(file IN LISTS ZELVO_DECLARATIVE_CATALOGUE_FILES)
    set(symbol zelvo_declarative_catalogue_${index})
    zelvo_embed_file(${target} ${symbol} ${data_dir}/${file})
    string(APPEND declarations "extern const char ${symbol}_begin[];\nextern const char ${symbol}_end[];\n")
    string(APPEND rows "    {\"${file}\", ${symbol}_begin, ${symbol}_end},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(table ${CMAKE_CURRENT_BINARY_DIR}/declarative_catalogue_table.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// Generated from the declarative catalogue's file list; do not edit.
#include \"zelvo-providers/catalogue/embedded_definitions.hpp\"

extern \"C\" {
${declarations}}

namespace zelvo_providers::detail {

std::span<const EmbeddedFileBytes> embedded_catalogue_table() {
  static const EmbeddedFileBytes table[] = {
${rows}  };
  return table;
}

}  // namespace zelvo_providers::detail
" )
  target_sources(${target} PRIVATE ${table})
endfunction()
