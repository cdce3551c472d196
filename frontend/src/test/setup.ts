// The unit tests run beside other builds and tests; on a busy 2-core machine a render or an
// answer takes many times what it takes alone. A wait passes as soon as its condition holds, so
// a long limit costs a passing test nothing and stops only a real hang.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 30_000 });
