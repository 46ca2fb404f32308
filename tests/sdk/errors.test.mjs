// How the gateway's answers read to the official client library: the model
// endpoint, the typed errors it raises, and which of them it retries (counted
// with a fetch of our own), including the refusal of a full queue.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { ORVANE_SMALL_URL, countingClient, expectError, gatewayFetch } from './helpers.mjs';

describe('models', () => {
  test('a configured model is retrieved by its name', async () => {
    const { client } = countingClient();
    const model = await client.models.retrieve('chat-openai');
    assert.equal(model.id, 'chat-openai');
    assert.equal(model.object, 'model');
    assert.equal(typeof model.created, 'number');
  });

  test('the list names every configured model', async () => {
    const { client } = countingClient();
    const ids = [];
    for await (const model of client.models.list()) ids.push(model.id);
    for (const id of ['chat-openai', 'chat-ollama', 'embed-openai', 'embed-ollama']) {
      assert.ok(ids.includes(id), `${id} in ${ids}`);
    }
  });
});

describe('typed errors', () => {
  const chat = (model) => (c) => c.chat.completions.create({ model, messages: [{ role: 'user', content: 'hi' }] });
  const cases = [
    {
      what: 'an unknown model retrieved',
      call: (c) => c.models.retrieve('no-such-model'),
      errorClass: OpenAI.NotFoundError,
      status: 404,
      code: 'MODEL_NOT_FOUND',
    },
    {
      what: 'an unknown model in a chat',
      call: chat('no-such-model'),
      errorClass: OpenAI.NotFoundError,
      status: 404,
      code: 'MODEL_NOT_FOUND',
    },
    {
      what: 'a request the backend refuses as invalid',
      call: chat('refused-openai'),
      errorClass: OpenAI.BadRequestError,
      status: 400,
      code: 'INVALID_REQUEST',
    },
    {
      what: 'a path the gateway does not serve',
      call: (c) => c.get('/no-such-path'),
      errorClass: OpenAI.NotFoundError,
      status: 404,
      code: 'NOT_FOUND',
    },
    {
      what: 'a wrong key',
      apiKey: 'orv-not-a-key',
      call: chat('chat-openai'),
      errorClass: OpenAI.AuthenticationError,
      status: 401,
    },
  ];
  for (const { what, apiKey, call, errorClass, status, code } of cases) {
    test(`${what}: ${errorClass.name}, not retried`, async () => {
      const { client, attempts } = countingClient(apiKey ? { apiKey } : {});
      const err = await expectError(() => call(client), errorClass);
      assert.equal(err.status, status);
      if (code) assert.equal(err.code, code, err.message);
      assert.ok(err.message, 'the error has a message');
      // Every answer names its request, a refused key's too.
      assert.ok(err.request_id, 'the error names the request (X-Request-ID)');
      assert.deepEqual(
        attempts.map((a) => a.status),
        [status],
      );
    });
  }
});

describe('a full queue', () => {
  // This gateway runs one request and queues one; the model answers after
  // 1.5 s, so for about 3 s it has room for nothing else.
  test('is refused with 429 QUEUE_FULL and Retry-After: 1; the client library raises RateLimitError', async () => {
    const body = { model: 'slow-openai', messages: [{ role: 'user', content: 'hi' }] };
    const send = () => gatewayFetch('/v1/chat/completions', { method: 'POST', body, baseURL: ORVANE_SMALL_URL });
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

    const running = send();
    await pause(300);
    const queued = send();
    await pause(300);

    const refused = await send();
    const text = await refused.text();
    assert.equal(refused.status, 429, text);
    assert.equal(refused.headers.get('retry-after'), '1');
    const { error } = JSON.parse(text);
    assert.equal(error.code, 'QUEUE_FULL');
    assert.equal(error.type, 'rate_limit_error');
    assert.ok(error.request_id);

    const { client, attempts } = countingClient({ baseURL: ORVANE_SMALL_URL, maxRetries: 0 });
    const err = await expectError(() => client.chat.completions.create(body), OpenAI.RateLimitError);
    assert.equal(err.status, 429);
    assert.equal(err.code, 'QUEUE_FULL');
    assert.equal(attempts.length, 1);

    // The two admitted requests still complete.
    for (const response of await Promise.all([running, queued])) {
      assert.equal(response.status, 200, await response.text());
    }
  });
});
