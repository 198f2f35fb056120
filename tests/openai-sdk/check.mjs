// Drives the official openai client against a scripted model service and prints, as one JSON
// object on standard output, what the client read of each answer.
//
//   node check.mjs <folder holding node_modules/openai> <base URL of the service, ending in /v1>
//
// The service must answer, in this order: a streamed chat completion, a whole chat completion, a
// streamed Responses API answer, a model listing, and an error for one more chat completion.

import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [installDir, baseURL] = process.argv.slice(2);
if (!installDir || !baseURL) {
  process.stderr.write('usage: node check.mjs <install folder> <base URL>\n');
  process.exit(2);
}

// A hung exchange fails the check instead of holding the test forever.
setTimeout(() => {
  process.stderr.write('check.mjs: gave up after 60 s\n');
  process.exit(3);
}, 60_000).unref();

const { default: OpenAI } = await import(pathToFileURL(join(installDir, 'node_modules', 'openai', 'index.mjs')).href);

const client = new OpenAI({ apiKey: 'sk-double-check', baseURL, maxRetries: 0, timeout: 30_000 });

const tools = [
  {
    type: 'function',
    function: {
      name: 'read_file',
      description: 'Reads a file',
      parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
    },
  },
];

async function chatStream() {
  const stream = await client.chat.completions.create({
    model: 'double-model',
    messages: [{ role: 'user', content: 'Say hello' }],
    tools,
    stream: true,
    stream_options: { include_usage: true },
  });
  const out = { chunks: 0, ids: [], models: [], text: '', tool_calls: [], finish_reasons: [], usage: null };
  for await (const chunk of stream) {
    out.chunks += 1;
    if (!out.ids.includes(chunk.id)) out.ids.push(chunk.id);
    if (!out.models.includes(chunk.model)) out.models.push(chunk.model);
    if (chunk.usage) out.usage = chunk.usage;
    for (const choice of chunk.choices) {
      if (choice.finish_reason) out.finish_reasons.push(choice.finish_reason);
      const delta = choice.delta ?? {};
      if (typeof delta.content === 'string') out.text += delta.content;
      for (const call of delta.tool_calls ?? []) {
        const slot = (out.tool_calls[call.index] ??= { id: null, name: null, arguments: '' });
        if (call.id) slot.id = call.id;
        if (call.function?.name) slot.name = call.function.name;
        if (call.function?.arguments) slot.arguments += call.function.arguments;
      }
    }
  }
  return out;
}

async function chatWhole() {
  const completion = await client.chat.completions.create({
    model: 'double-model',
    messages: [{ role: 'user', content: 'Say hi' }],
  });
  const choice = completion.choices[0];
  return {
    id: completion.id,
    model: completion.model,
    text: choice.message.content,
    finish_reason: choice.finish_reason,
    usage: completion.usage,
  };
}

async function responsesStream() {
  const stream = await client.responses.create({ model: 'double-model', input: 'Capital of France?', stream: true });
  const out = { types: [], sequence: [], text: '', arguments: '', response: null };
  for await (const event of stream) {
    out.types.push(event.type);
    out.sequence.push(event.sequence_number);
    if (event.type === 'response.output_text.delta') out.text += event.delta;
    if (event.type === 'response.function_call_arguments.delta') out.arguments += event.delta;
    if (event.type === 'response.completed' || event.type === 'response.incomplete') {
      const r = event.response;
      out.response = { id: r.id, status: r.status, model: r.model, output_text: r.output_text ?? null, usage: r.usage };
      out.response.calls = r.output.filter((i) => i.type === 'function_call').map((i) => ({
        call_id: i.call_id,
        name: i.name,
        arguments: i.arguments,
      }));
    }
  }
  return out;
}

async function modelsList() {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  return { ids };
}

function header(headers, name) {
  if (!headers) return null;
  if (typeof headers.get === 'function') return headers.get(name);
  return headers[name] ?? null;
}

async function rateLimited() {
  try {
    await client.chat.completions.create({ model: 'double-model', messages: [{ role: 'user', content: 'again' }] });
    return { thrown: false };
  } catch (err) {
    return {
      thrown: true,
      is_api_error: err instanceof OpenAI.APIError,
      is_rate_limit_error: err instanceof OpenAI.RateLimitError,
      status: err.status ?? null,
      message: err.message ?? null,
      code: err.code ?? null,
      type: err.type ?? null,
      retry_after: header(err.headers, 'retry-after'),
    };
  }
}

// One step failing does not hide what the others read.
async function step(fn) {
  try {
    return await fn();
  } catch (err) {
    return { failed: String(err?.stack ?? err) };
  }
}

const result = {
  chat_stream: await step(chatStream),
  chat_whole: await step(chatWhole),
  responses_stream: await step(responsesStream),
  models: await step(modelsList),
  rate_limited: await step(rateLimited),
};
process.stdout.write(JSON.stringify(result) + '\n');
