// Embeddings through the official client library. The library asks for base64
// unless told otherwise and decodes the answer as float32 values; the backend
// only ever answers floats, and its values (k/256) are exact in float32, so
// the decoded vectors must equal the backend's own bit for bit.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { MOCK_URL, backendBodies, countingClient, expectError, gatewayFetch, nonce } from './helpers.mjs';

const { client } = countingClient();

// The vectors the mock backend gives `input` asked directly.
async function backendVectors(input, dimensions) {
  const response = await fetch(`${MOCK_URL}/v1/embeddings`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'mock', input, dimensions }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).data.map((d) => d.embedding);
}

describe('embeddings', () => {
  const cases = [
    { model: 'embed-openai', texts: 2 },
    { model: 'embed-ollama', texts: 2 },
    { model: 'embed-openai', texts: 1, dimensions: 3 },
    { model: 'embed-ollama', texts: 1, dimensions: 3 },
  ];
  for (const { model, texts, dimensions } of cases) {
    test(`${model}: ${texts} text(s)${dimensions ? `, ${dimensions} dimensions` : ''} as base64 and as floats`, async () => {
      const marker = nonce();
      const inputs = Array.from({ length: texts }, (_, i) => `text ${i} ${marker}`);
      const input = texts === 1 ? inputs[0] : inputs;
      const params = dimensions ? { model, input, dimensions } : { model, input };
      const expected = await backendVectors(input, dimensions);
      assert.equal(expected[0].length, dimensions ?? 8);

      const decoded = await client.embeddings.create(params);
      assert.equal(decoded.object, 'list');
      assert.equal(decoded.data.length, texts);
      decoded.data.forEach((d, i) => {
        assert.equal(d.object, 'embedding');
        assert.equal(d.index, i);
        assert.deepEqual(Array.from(d.embedding), expected[i]);
      });
      assert.ok(decoded.usage.prompt_tokens > 0, JSON.stringify(decoded.usage));

      const response = await gatewayFetch('/v1/embeddings', {
        method: 'POST',
        body: { ...params, encoding_format: 'float' },
      });
      const text = await response.text();
      assert.equal(response.status, 200, text);
      assert.deepEqual(
        JSON.parse(text).data.map((d) => d.embedding),
        expected,
      );

      // The two requests through the gateway, not the direct one above.
      const path = model.endsWith('-ollama') ? '/api/embed' : '/v1/embeddings';
      const bodies = (await backendBodies(path, marker)).filter((b) => b.model === 'mock-embed');
      assert.equal(bodies.length, 2, JSON.stringify(bodies));
      for (const body of bodies) {
        assert.deepEqual(body.input, input);
        assert.ok(body.encoding_format === undefined || body.encoding_format === 'float', JSON.stringify(body));
        assert.equal(body.dimensions, dimensions);
      }
    });
  }

  const refusals = [
    {
      what: 'a chat model asked for embeddings',
      call: (c) => c.embeddings.create({ model: 'chat-openai', input: 'hello' }),
    },
    {
      what: 'an embedding model asked for a chat completion',
      call: (c) => c.chat.completions.create({ model: 'embed-openai', messages: [{ role: 'user', content: 'hi' }] }),
    },
  ];
  for (const { what, call } of refusals) {
    test(`${what} is refused at once`, async () => {
      const { client: counted, attempts } = countingClient();
      const err = await expectError(() => call(counted), OpenAI.BadRequestError);
      assert.equal(err.status, 400);
      assert.equal(err.code, 'INVALID_REQUEST', err.message);
      assert.equal(attempts.length, 1);
    });
  }
});
