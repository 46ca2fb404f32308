// Tool calls through the official client library, against both backend
// protocols: a call and its answer continued through a session, with what the
// backend receives on the way, and calls streamed piece by piece.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { REPLY, backendBodies, chatPath, countingClient, createSession, nonce } from './helpers.mjs';

const { client } = countingClient();

// Members in an order of their own (not alphabetical), which the backend must
// receive unchanged: the order steers how models fill in arguments.
const TOOLS = [
  {
    type: 'function',
    function: {
      name: 'lookup_weather',
      description: 'The weather in a city',
      parameters: {
        type: 'object',
        properties: { unit: { type: 'string', enum: ['C', 'F'] }, city: { type: 'string' } },
        required: ['city'],
      },
    },
  },
];

describe('tool calls', () => {
  for (const provider of ['openai', 'ollama']) {
    const model = `tools-${provider}`;

    test(`${model}: a call, then its answer alone in the same session`, async () => {
      const sessionID = await createSession();
      const marker = nonce();
      const question = `Weather in Paris? ${marker}`;
      // session_id is one of the gateway's own request members; the client
      // library sends members it does not know as they are.
      const first = await client.chat.completions.create({
        model,
        tools: TOOLS,
        messages: [{ role: 'user', content: question }],
        session_id: sessionID,
      });
      const asked = first.choices[0];
      assert.equal(asked.finish_reason, 'tool_calls');
      assert.equal(asked.message.role, 'assistant');
      assert.equal(asked.message.tool_calls?.length, 1, JSON.stringify(asked.message));
      const [call] = asked.message.tool_calls;
      assert.ok(call.id, 'the call has an id to answer');
      assert.equal(call.type, 'function');
      assert.equal(call.function.name, 'lookup_weather');
      assert.equal(typeof call.function.arguments, 'string');
      assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });

      const toolAnswer = JSON.stringify({ temperature: 21, unit: 'C' });
      const second = await client.chat.completions.create({
        model,
        messages: [{ role: 'tool', tool_call_id: call.id, content: toolAnswer }],
        session_id: sessionID,
      });
      assert.equal(second.choices[0].finish_reason, 'stop');
      assert.equal(second.choices[0].message.content, REPLY);

      // Both backend requests carry the question: the second one from the
      // session.
      const bodies = await backendBodies(chatPath(model), marker);
      assert.equal(bodies.length, 2, JSON.stringify(bodies));
      const [withTools, withAnswer] = bodies;
      assert.equal(
        JSON.stringify(withTools.tools?.[0]?.function?.parameters),
        JSON.stringify(TOOLS[0].function.parameters),
        'the tool schema reaches the backend in its own member order',
      );

      const [user, assistant, tool] = withAnswer.messages.slice(-3);
      assert.deepEqual(user, { role: 'user', content: question });
      assert.equal(assistant.role, 'assistant');
      assert.equal(assistant.tool_calls?.length, 1, JSON.stringify(assistant));
      const sent = assistant.tool_calls[0];
      assert.equal(sent.function.name, 'lookup_weather');
      assert.equal(tool.role, 'tool');
      assert.equal(tool.content, toolAnswer);
      if (provider === 'openai') {
        assert.equal(sent.id, call.id);
        assert.equal(sent.type, 'function');
        assert.deepEqual(JSON.parse(sent.function.arguments), { city: 'Paris' });
        assert.equal(tool.tool_call_id, call.id);
      } else {
        // Ollama takes arguments as an object and names the tool an answer
        // comes from.
        assert.deepEqual(sent.function.arguments, { city: 'Paris' });
        assert.equal(tool.tool_name, 'lookup_weather');
      }
    });

    test(`${model}: streamed deltas add up to the whole call`, async () => {
      const chunks = [];
      const stream = client.beta.chat.completions.stream({
        model,
        tools: TOOLS,
        messages: [{ role: 'user', content: `Weather in Paris? ${nonce()}` }],
      });
      stream.on('chunk', (chunk) => chunks.push(chunk));
      const completion = await stream.finalChatCompletion();

      const choice = completion.choices[0];
      assert.equal(choice.finish_reason, 'tool_calls');
      assert.equal(choice.message.tool_calls.length, 1, JSON.stringify(choice.message));
      const [call] = choice.message.tool_calls;
      assert.ok(call.id);
      assert.equal(call.type, 'function');
      assert.equal(call.function.name, 'lookup_weather');
      assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });
      const deltas = chunks.flatMap((c) => c.choices.flatMap((ch) => ch.delta?.tool_calls ?? []));
      assert.ok(deltas.length >= 1);
      for (const delta of deltas) assert.equal(delta.index, 0, JSON.stringify(delta));
    });
  }
});
