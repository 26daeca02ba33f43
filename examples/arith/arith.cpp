// arith.cpp - the arith transformer as a host object.
#include "arith/arith.h"

#include "arith/arith_generated.h"

namespace xf_examples
{

namespace
{

// Ties the arith records to the lifetime of one host object: construction fills and attaches them,
// destruction stops them.
class arith_transformer final : public transformer
{
  public:
    explicit arith_transformer(kir_environment* environment)
        : transformer(arith_tables, environment)
    {
        // If this throws, the destructor does not run; arith_start itself stops the records.
        arith_start(&records_, environment, name_hash());
        attach(&records_.state);
    }
    ~arith_transformer() override { arith_stop(&records_); }

  private:
    // Zeroed, so arith_stop finds name_type null after an early failure.
    arith_records records_{};
};

} // namespace

std::unique_ptr<transformer> make_arith(kir_environment* environment)
{
    return std::make_unique<arith_transformer>(environment);
}

} // namespace xf_examples
