// Lists the services of a running varnu-search and describes SearchLocations
// through grpc-reflection-js (server reflection v1alpha) on @grpc/grpc-js, as
// reflection tools do. Exits 0 when every check holds.
//
//   node reflection_client.js HOST:PORT
'use strict';

const assert = require('node:assert/strict');
const grpc = require('@grpc/grpc-js');
const { Client } = require('grpc-reflection-js');

async function main() {
  const target = process.argv[2];
  const client = new Client(target, grpc.credentials.createInsecure());

  const services = await client.listServices();
  assert.deepEqual([...services].sort(), [
    'grpc.health.v1.Health',
    'grpc.reflection.v1.ServerReflection',
    'grpc.reflection.v1alpha.ServerReflection',
    'varnu_search.VarnuGeoService',
    'varnu_search.VarnuSearchService',
  ]);

  const root = await client.fileContainingSymbol('varnu_search.VarnuSearchService');
  const service = root.lookupService('varnu_search.VarnuSearchService');
  const method = service.methods.SearchLocations;
  assert.ok(method, 'SearchLocations is described');
  const request = root.lookupType(method.requestType);
  const response = root.lookupType(method.responseType);
  assert.equal(request.fullName, '.varnu_search.SearchLocationsRequest');
  assert.equal(response.fullName, '.varnu_search.SearchLocationsResponse');
  assert.equal(request.fields.query.type, 'string');
  assert.equal(request.fields.query.id, 1);
  assert.ok(service.methods.GetChargingStationsInBox);

  // The descriptors are good enough to call the service with.
  const call = new grpc.Client(target, grpc.credentials.createInsecure());
  const answer = await new Promise((resolve, reject) => {
    call.makeUnaryRequest(
        '/varnu_search.VarnuSearchService/SearchLocations',
        (message) => Buffer.from(request.encode(message).finish()),
        (bytes) => response.decode(bytes),
        request.create({ query: 'Bahnhofstrasse Zürich', limit: 1 }),
        (error, value) => (error ? reject(error) : resolve(value)));
  });
  assert.equal(answer.hits.length, 1);
  call.close();

  // A symbol the server does not know.
  await assert.rejects(client.fileContainingSymbol('varnu_search.Nope'));

  client.grpcClient.close();
  console.log('reflection client: %d services, SearchLocations described and called',
      services.length);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
