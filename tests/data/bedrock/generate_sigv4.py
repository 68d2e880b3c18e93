"""Writes sigv4_post_vectors.json: Converse requests (model id path-encoded as the SDK's
REST serializer does) signed by Debian's python3-botocore SigV4 signer (run with /usr/bin/python3; CI reads only the committed JSON)."""
import datetime
import json
import pathlib
from unittest import mock

import botocore.auth
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode

FIXED = datetime.datetime(2024, 5, 17, 9, 30, 5)
CREDENTIALS = {"aws_access_key_id": "AKIDEXAMPLE", "aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}

CASES = [
    {"name": "converse-plain", "operation": "converse", "region": "us-east-1", "endpoint_url": None,
     "model_id": "anthropic.claude-3-haiku-20240307-v1:0", "session_token": None,
     "body": {"messages": [{"role": "user", "content": [{"text": "Hi"}]}], "inferenceConfig": {"maxTokens": 50}}},
    {"name": "converse-arn-session-token", "operation": "converse", "region": "eu-west-3", "endpoint_url": None,
     "model_id": "arn:aws:bedrock:eu-west-3:123456789012:inference-profile/eu.meta.llama3-2-1b-instruct-v1:0",
     "session_token": "IQoJb3JpZ2luX2VjEXAMPLE/TOKEN+value==",
     "body": {"messages": [{"role": "user", "content": [{"text": "Grüße ✓"}]}],
              "system": [{"text": "Be brief."}]}},
    {"name": "converse-stream-endpoint-port", "operation": "converse_stream", "region": "us-west-2",
     "endpoint_url": "http://127.0.0.1:8123", "model_id": "amazon.nova-lite-v1:0", "session_token": None,
     "body": {"messages": [{"role": "user", "content": [{"text": "stream please"}]}],
              "toolConfig": {"tools": [{"toolSpec": {"name": "w", "description": "d",
                                                     "inputSchema": {"json": {"type": "object"}}}}]}}},
]


def capture(case):
    host = case["endpoint_url"] or "https://bedrock-runtime.%s.amazonaws.com" % case["region"]
    path = "/model/%s/%s" % (percent_encode(case["model_id"]),
                             "converse" if case["operation"] == "converse" else "converse-stream")
    body = json.dumps(case["body"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    accept = "application/json" if case["operation"] == "converse" else "application/vnd.amazon.eventstream"
    request = AWSRequest(method="POST", url=host + path, data=body,
                         headers={"Content-Type": "application/json", "Accept": accept})
    credentials = Credentials(CREDENTIALS["aws_access_key_id"], CREDENTIALS["aws_secret_access_key"],
                              case["session_token"])
    signer = SigV4Auth(credentials, "bedrock", case["region"])
    with mock.patch.object(botocore.auth.datetime, "datetime", mock.Mock(wraps=datetime.datetime)) as dt:
        dt.utcnow.return_value = FIXED
        signer.add_auth(request)
    return {"method": request.method, "url": request.url,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8")}


out = {"about": "Converse requests signed by python3-botocore " + botocore.__version__ +
                " (generate_sigv4.py), with AWS's documentation placeholder credentials.",
       "credentials": {"access_key_id": CREDENTIALS["aws_access_key_id"],
                       "secret_access_key": CREDENTIALS["aws_secret_access_key"]},
       "cases": []}
for case in CASES:
    seen = capture(case)
    out["cases"].append({"name": case["name"], "region": case["region"], "service": "bedrock",
                         "session_token": case["session_token"], "model_id": case["model_id"],
                         "amz_date": FIXED.strftime("%Y%m%dT%H%M%SZ"),
                         "method": seen["method"], "url": seen["url"], "headers": seen["headers"],
                         "body": seen["body"]})
pathlib.Path(__file__).with_name("sigv4_post_vectors.json").write_text(json.dumps(out, indent=2, ensure_ascii=False) + "\n")
