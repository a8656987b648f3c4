// Signs each request read from standard input (a JSON array) with the reference signer and
// prints the signed headers of each, as a JSON array, for the C++ signer's tests.
import { SignatureV4 } from "@smithy/signature-v4";
import { Sha256 } from "@aws-crypto/sha256-js";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const out = [];
for (const c of JSON.parse(input)) {
  const signer = new SignatureV4({
    credentials: {
      accessKeyId: c.accessKeyId,
      secretAccessKey: c.secretAccessKey,
      sessionToken: c.sessionToken || undefined,
    },
    region: c.region,
    service: c.service,
    sha256: Sha256,
  });
  const signed = await signer.sign(
    {
      method: c.method,
      protocol: c.protocol,
      hostname: c.hostname,
      port: c.port || undefined,
      path: c.path,
      query: c.query,
      headers: c.headers,
      body: c.body,
    },
    { signingDate: new Date(c.time * 1000) },
  );
  out.push(signed.headers);
}
process.stdout.write(JSON.stringify(out));
