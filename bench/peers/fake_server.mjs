// A loopback server that speaks the Responses and Chat Completions interfaces for the
// side-by-side benchmark (Chat Completions at `POST /v1/chat/completions`, below):
// `POST /v1/responses` answers a Response object of about 2 KB, or, with "stream": true,
// an event stream of 2,000 `response.output_text.delta` events between the usual opening
// and closing events. Every client in the comparison talks to one instance of it.
//
//   node fake_server.mjs            # prints "http://127.0.0.1:<port>/v1", then serves
//
// It stops when its standard input closes or on SIGTERM. The bodies are built once, so
// every call costs the server the same; they match what bench/openai serves in-process.

import http from 'node:http';

const STREAM_EVENTS = Number(process.env.VORN_PEER_STREAM_EVENTS ?? 2000);
const REPLY_BYTES = 2048;
const MODEL = 'gpt-4.1-2025-04-14';
const RESPONSE_ID = 'resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b';
const MESSAGE_ID = 'msg_67ccd2bf17f0819081ff3bb2cf6508e60bb6a6b452d3795b';
const CREATED_AT = 1741476542;

function messageItem(text) {
  return {
    type: 'message',
    id: MESSAGE_ID,
    status: 'completed',
    role: 'assistant',
    content: [{type: 'output_text', text, annotations: [], logprobs: []}],
  };
}

function responseObject(text, status, usage) {
  return {
    id: RESPONSE_ID,
    object: 'response',
    created_at: CREATED_AT,
    status,
    background: false,
    error: null,
    incomplete_details: null,
    instructions: null,
    max_output_tokens: null,
    model: MODEL,
    output: text === null ? [] : [messageItem(text)],
    parallel_tool_calls: true,
    previous_response_id: null,
    reasoning: {effort: null, summary: null},
    store: true,
    temperature: 1.0,
    text: {format: {type: 'text'}},
    tool_choice: 'auto',
    tools: [],
    top_p: 1.0,
    truncation: 'disabled',
    usage,
    user: null,
    metadata: {},
  };
}

function usage(outputTokens) {
  return {
    input_tokens: 36,
    input_tokens_details: {cached_tokens: 0},
    output_tokens: outputTokens,
    output_tokens_details: {reasoning_tokens: 0},
    total_tokens: 36 + outputTokens,
  };
}

// Words of the answer, cycled; a delta is one word with its leading space.
const WORDS = ['In', 'a', 'peaceful', 'grove', 'beneath', 'a', 'silver', 'moon,', 'a', 'unicorn', 'named',
               'Lumina', 'discovered', 'a', 'hidden', 'pool.'];

function plainBody() {
  const emptyBody = JSON.stringify(responseObject('', 'completed', usage(87)));
  let text = '';
  for (let index = 0; Buffer.byteLength(emptyBody) + text.length < REPLY_BYTES; ++index) {
    text += (index === 0 ? '' : ' ') + WORDS[index % WORDS.length];
  }
  text = text.slice(0, REPLY_BYTES - Buffer.byteLength(emptyBody));
  return JSON.stringify(responseObject(text, 'completed', usage(87)));
}

function sseEvent(event) {
  return `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`;
}

// The stream as a list of SSE blocks, written one block per write, as a server producing
// tokens would.
function streamBlocks() {
  const blocks = [];
  let sequence = 0;
  const add = (event) => blocks.push(sseEvent({type: event.type, sequence_number: sequence++, ...event}));
  add({type: 'response.created', response: responseObject(null, 'in_progress', null)});
  add({type: 'response.in_progress', response: responseObject(null, 'in_progress', null)});
  add({type: 'response.output_item.added', output_index: 0,
       item: {id: MESSAGE_ID, type: 'message', status: 'in_progress', role: 'assistant', content: []}});
  add({type: 'response.content_part.added', item_id: MESSAGE_ID, output_index: 0, content_index: 0,
       part: {type: 'output_text', text: '', annotations: []}});
  let text = '';
  for (let index = 0; index < STREAM_EVENTS; ++index) {
    const delta = (index === 0 ? '' : ' ') + WORDS[index % WORDS.length];
    text += delta;
    add({type: 'response.output_text.delta', item_id: MESSAGE_ID, output_index: 0, content_index: 0, delta,
         logprobs: []});
  }
  add({type: 'response.output_text.done', item_id: MESSAGE_ID, output_index: 0, content_index: 0, text,
       logprobs: []});
  add({type: 'response.content_part.done', item_id: MESSAGE_ID, output_index: 0, content_index: 0,
       part: {type: 'output_text', text, annotations: []}});
  add({type: 'response.output_item.done', output_index: 0, item: messageItem(text)});
  add({type: 'response.completed', response: responseObject(text, 'completed', usage(STREAM_EVENTS))});
  return blocks;
}

// The Chat Completions replies: a completion of 2,048 bytes and a stream of content chunks
// between the role chunk and the finish and usage chunks, ended by "[DONE]"; byte for byte
// what bench/openai_chat serves in-process.
const CHAT_ID = 'chatcmpl-BEnN2cm0Gtyvn5dCKd7ntgXsoWlbh';
const FINGERPRINT = 'fp_b376dfbbd5';

function chatUsage(completionTokens) {
  return {
    prompt_tokens: 36,
    completion_tokens: completionTokens,
    total_tokens: 36 + completionTokens,
    prompt_tokens_details: {cached_tokens: 0, audio_tokens: 0},
    completion_tokens_details: {reasoning_tokens: 0, audio_tokens: 0, accepted_prediction_tokens: 0,
                                rejected_prediction_tokens: 0},
  };
}

function chatCompletion(text) {
  return {
    id: CHAT_ID,
    object: 'chat.completion',
    created: CREATED_AT,
    model: MODEL,
    choices: [{index: 0, message: {role: 'assistant', content: text, refusal: null, annotations: []}, logprobs: null,
               finish_reason: 'stop'}],
    usage: chatUsage(87),
    service_tier: 'default',
    system_fingerprint: FINGERPRINT,
  };
}

function chatChunk(choices, usage) {
  return {id: CHAT_ID, object: 'chat.completion.chunk', created: CREATED_AT, model: MODEL, service_tier: 'default',
          system_fingerprint: FINGERPRINT, choices, usage};
}

function chatChoice(delta, finishReason) {
  return [{index: 0, delta, logprobs: null, finish_reason: finishReason}];
}

function chatPlainBody() {
  const frame = Buffer.byteLength(JSON.stringify(chatCompletion('')));
  let text = '';
  for (let index = 0; frame + text.length < REPLY_BYTES; ++index) {
    text += (index === 0 ? '' : ' ') + WORDS[index % WORDS.length];
  }
  return JSON.stringify(chatCompletion(text.slice(0, REPLY_BYTES - frame)));
}

function chatStreamBlocks() {
  const data = (value) => `data: ${JSON.stringify(value)}\n\n`;
  const blocks = [data(chatChunk(chatChoice({role: 'assistant', content: '', refusal: null}, null), null))];
  for (let index = 0; index < STREAM_EVENTS; ++index) {
    const delta = (index === 0 ? '' : ' ') + WORDS[index % WORDS.length];
    blocks.push(data(chatChunk(chatChoice({content: delta}, null), null)));
  }
  blocks.push(data(chatChunk(chatChoice({}, 'stop'), null)));
  blocks.push(data(chatChunk([], chatUsage(STREAM_EVENTS))));
  blocks.push('data: [DONE]\n\n');
  return blocks;
}

const CHAT_PLAIN = Buffer.from(chatPlainBody());
const CHAT_BLOCKS = chatStreamBlocks().map((block) => Buffer.from(block));
const CHAT_BULK_STREAM = Buffer.concat(CHAT_BLOCKS);

const PLAIN = Buffer.from(plainBody());
const BLOCKS = streamBlocks().map((block) => Buffer.from(block));
const BULK_STREAM = Buffer.concat(BLOCKS);

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    // "/v1/responses" writes the stream one event per write, as a server producing tokens
    // does; "/bulk/v1/responses" writes it all at once, so that a client's reads each carry
    // many events and the cost of parsing events shows apart from the cost of reads.
    // The same two forms serve "/v1/chat/completions" and "/bulk/v1/chat/completions".
    const isChat = request.url === '/v1/chat/completions' || request.url === '/bulk/v1/chat/completions';
    const isBulk = request.url === '/bulk/v1/responses' || request.url === '/bulk/v1/chat/completions';
    if (request.method !== 'POST' || (request.url !== '/v1/responses' && !isBulk && !isChat)) {
      response.writeHead(404, {'content-type': 'application/json'});
      response.end(JSON.stringify({error: {message: 'not found', type: 'invalid_request_error', param: null,
                                           code: null}}));
      return;
    }
    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      response.writeHead(400, {'content-type': 'application/json'});
      response.end(JSON.stringify({error: {message: 'body is not JSON', type: 'invalid_request_error', param: null,
                                           code: null}}));
      return;
    }
    const headers = {'x-request-id': 'req_bench', 'openai-processing-ms': '1'};
    if (body.stream === true) {
      response.writeHead(200, {...headers, 'content-type': 'text/event-stream; charset=utf-8',
                               'cache-control': 'no-cache'});
      if (isBulk) {
        response.end(isChat ? CHAT_BULK_STREAM : BULK_STREAM);
      } else {
        for (const block of isChat ? CHAT_BLOCKS : BLOCKS) response.write(block);
        response.end();
      }
    } else {
      const plain = isChat ? CHAT_PLAIN : PLAIN;
      response.writeHead(200, {...headers, 'content-type': 'application/json', 'content-length': plain.length});
      response.end(plain);
    }
  });
});
server.keepAliveTimeout = 60_000;

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}/v1\n`);
});

function stop() {
  server.close(() => process.exit(0));
  server.closeAllConnections();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.resume();
