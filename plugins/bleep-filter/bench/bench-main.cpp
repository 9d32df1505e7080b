// The bleep filter's benchmarks, one after the other.

int run_matcher_bench();
int run_recogniser_bench();

int main()
{
	const int matcher = run_matcher_bench();
	const int recogniser = run_recogniser_bench();
	return matcher ? matcher : recogniser;
}
